# ombrix-phone's diagnosis (option errors, refused versus silent, wake
# --wait-ready, a stream whose relay goes away) and the simulator's gone-peer
# handling, with ombrix-core and ombrix-console-sim in namespaces of its own.
add_test(NAME netns_phone_tools
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_phone_tools.sh $<TARGET_FILE:ombrix-core>
          $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_phone_tools PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
