# Parity cost of the FEC encoders beside bare ISA-L, the table reference and memcpy.
ombrix_bench(fec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fec_bench.cc
             DEPS ombrix_protocol PkgConfig::ISAL)
