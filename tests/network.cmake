# Interface selection, proxy-tunnel detection and per-datagram TTL /
# don't-fragment sends, inside network namespaces built by the script.
add_test(NAME netns_interfaces
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_interfaces.sh $<TARGET_FILE:ombrix-netinfo>)
set_tests_properties(netns_interfaces PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
