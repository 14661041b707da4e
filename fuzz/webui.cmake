# Fuzz target for the console's request checks (target, headers, peer
# address, JSON body) and the log redaction.
ombrix_fuzzer(webui_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webui_request_fuzz.cc
              DEPS ombrix_webui CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/webui_request)
