# Fuzz targets for the phone protocol's envelope and payload decoders.
ombrix_fuzzer(envelope_open_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/envelope_open_fuzz.cc
              DEPS ombrix_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/envelope_open)
ombrix_fuzzer(wire_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_decode_fuzz.cc
              DEPS ombrix_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/wire_decode)
