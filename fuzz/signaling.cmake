# Fuzz targets for rendezvous input: envelope opening (text and binary), the
# knock and advertisement JSON with the knock endpoint filter, and the
# subscription stream (line splitting, event lines, HTTP dates).
ombrix_fuzzer(signaling_envelope_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signaling_envelope_fuzz.cc
              DEPS ombrix_signaling CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/signaling_envelope)
ombrix_fuzzer(signaling_records_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signaling_records_fuzz.cc
              DEPS ombrix_signaling CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/signaling_records)
ombrix_fuzzer(signaling_stream_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signaling_stream_fuzz.cc
              DEPS ombrix_signaling CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/signaling_stream)
