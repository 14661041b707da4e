# `ombrix-core --diagnose`: the signal-server stage against ntfy stand-ins
# with skewed clocks and a closed port, inside network namespaces.
add_test(NAME netns_diagnose_signaling
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_diagnose_signaling.sh $<TARGET_FILE:ombrix-core>)
set_tests_properties(netns_diagnose_signaling PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)

# `--diagnose --json` against /api/state of a live core in the reachability
# topology: a UPnP router (exit 0) and a symmetric NAT behind a carrier NAT
# with the port refused (exit 1).
add_test(NAME netns_diagnose_compare
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_diagnose_compare.sh $<TARGET_FILE:ombrix-core>
          $<TARGET_FILE:ombrix-console-sim>)
set_tests_properties(netns_diagnose_compare PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
