# The management console of ombrix-core inside network namespaces: ready file,
# access control, every endpoint, event streams, QR codes (zbarimg,
# rsvg-convert), terminal QR code, self-test, watchdog and shutdown.
add_test(NAME console_netns
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_console.sh $<TARGET_FILE:ombrix-core> ${PROJECT_SOURCE_DIR})
set_tests_properties(console_netns PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 240)
