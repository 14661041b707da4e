# The relay's testing library: the test-only peer of the relay's owners and
# the shared helpers of the relay and session tests (tests/support).
if(OMBRIX_TESTS)
  add_library(ombrix_relay_testing INTERFACE)
  target_include_directories(ombrix_relay_testing INTERFACE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(ombrix_relay_testing INTERFACE ombrix_relay)
endif()
