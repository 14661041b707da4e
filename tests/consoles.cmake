# The relay's console list end to end: ombrix-core in a namespace of its own
# scans a LAN bridge with simulated consoles and reports them to a phone;
# spoofed replies and addresses beyond the netmask are left out; a wake
# request is followed until the console is ready.
add_test(NAME netns_consoles
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_consoles.sh
          $<TARGET_FILE:ombrix-core> $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_consoles PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 180)

# A console that comes on later is listed within 15 s, with or without a
# phone session; what a scan costs; no discovery datagram reaches the
# consoles during a stream (ombrix-core in namespaces).
add_test(NAME netns_console_list_scan
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_console_list_scan.sh $<TARGET_FILE:ombrix-core>
          $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_console_list_scan PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
