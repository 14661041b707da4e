# Envelope sealing and opening against the bare libsodium calls, and the
# allocation count of steady-state sealing.
ombrix_bench(protocol_seal_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_seal_bench.cc
             DEPS ombrix_protocol PkgConfig::SODIUM)
