# Console discovery, wake and Wake-on-LAN between two network namespaces:
# ombrix-discover against ombrix-console-sim.
add_test(NAME netns_discovery
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_discovery.sh
          $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-discover>)
set_tests_properties(netns_discovery PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
