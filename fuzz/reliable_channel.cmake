# Fuzz target for the reliable channel's receive and ack paths.
ombrix_fuzzer(reliable_channel_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reliable_channel_fuzz.cc
              DEPS ombrix_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reliable_channel)
