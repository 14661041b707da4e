# Phone sessions end to end: an in-process relay on loopback driven over real
# UDP sockets by the phone-side client library, one program per area (the
# datagram layer, the reliable channel, the life of a session, the media
# path), and a bounded flood of garbage at a running relay.
if(OMBRIX_TESTS)
  foreach(t sessions_e2e_test sessions_reliable_test sessions_lifecycle_test sessions_stream_test)
    ombrix_test(${t}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cc
      DEPS ombrix_relay ombrix_relay_testing ombrix_phone ombrix_protocol ombrix_network ombrix_base
      TIMEOUT 120)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  endforeach()
  ombrix_test(sessions_flood_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_flood_test.cc
    DEPS ombrix_relay ombrix_relay_testing ombrix_phone ombrix_protocol ombrix_network ombrix_base
    TIMEOUT 180)
  target_include_directories(sessions_flood_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
# ombrix-phone probe (text and JSON), a wrong secret and a short session
# against ombrix-core running in a network namespace of its own.
add_test(NAME netns_phone_probe
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_phone_probe.sh $<TARGET_FILE:ombrix-core> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_phone_probe PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
