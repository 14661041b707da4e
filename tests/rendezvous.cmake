# Rendezvous through two NATs: ombrix-core and a phone each behind a
# masquerading router, coturn STUN and two ntfy stand-ins between them.
add_test(NAME netns_rendezvous
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_rendezvous.sh $<TARGET_FILE:ombrix-core> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_rendezvous PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
