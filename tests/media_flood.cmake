# A flood of control-class datagrams from the console's address during a
# stream: the relay's resident memory stays bounded, the stream goes on.
add_test(NAME netns_media_flood
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_media_flood.sh $<TARGET_FILE:ombrix-core>
          $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_media_flood PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
