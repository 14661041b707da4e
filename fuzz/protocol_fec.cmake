# Fuzz targets for the forward-error-correction parity frame decoders.
ombrix_fuzzer(xor_parity_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xor_parity_fuzz.cc
              DEPS ombrix_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xor_parity)
ombrix_fuzzer(rs_parity_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rs_parity_fuzz.cc
              DEPS ombrix_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/rs_parity)
