# The signaling transports against the ntfy-compatible stand-in
# (support/ntfy_standin.py), started by the tests themselves on loopback.
ombrix_test(signaling_transport_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signaling_transport_test.cc
  DEPS ombrix_signaling PkgConfig::CURL
  LABELS signaling TIMEOUT 120)
target_compile_definitions(signaling_transport_test PRIVATE
  OMBRIX_NTFY_STANDIN="${CMAKE_CURRENT_SOURCE_DIR}/support/ntfy_standin.py")
target_include_directories(signaling_transport_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
