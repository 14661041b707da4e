# Fuzz target for console discovery replies.
ombrix_fuzzer(discovery_reply_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discovery_reply_fuzz.cc
              DEPS ombrix_discovery CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/discovery_reply)
ombrix_fuzzer(discovery_wake_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discovery_wake_fuzz.cc
              DEPS ombrix_discovery CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/discovery_wake)
