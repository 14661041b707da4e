# Remote play end to end in network namespaces: phone, router, relay
# (ombrix-core --headless) and simulated consoles; console list, wake,
# streams with checks of order, bytes, classes, de-duplication, stop and
# re-open, then 10 % and 30 % random loss on the phone's path.
add_test(NAME netns_stream
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_stream.sh $<TARGET_FILE:ombrix-core>
          $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_stream PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 300)
