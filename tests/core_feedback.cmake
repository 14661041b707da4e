# ombrix-core's feedback to a new user and its stops, end to end in network
# namespaces: stderr lines at start, the dated log file, an eviction logged
# and reported by ombrix-phone, and the stop time in each state of a run.
add_test(NAME netns_core_feedback
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_core_feedback.sh
          $<TARGET_FILE:ombrix-core> $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_core_feedback PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 240)
