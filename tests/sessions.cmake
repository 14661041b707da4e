# Phone sessions end to end: an in-process relay on loopback driven over real
# UDP sockets by the phone-side client library (handshake, replay, reliable
# frames, timers on virtual time, migration, limits), and a bounded flood of
# garbage at a running relay.
if(OMBRIX_TESTS)
  ombrix_test(sessions_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_e2e_test.cc
    DEPS ombrix_relay ombrix_phone ombrix_protocol ombrix_network ombrix_base
    TIMEOUT 120)
  target_include_directories(sessions_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  ombrix_test(sessions_flood_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_flood_test.cc
    DEPS ombrix_relay ombrix_phone ombrix_protocol ombrix_network ombrix_base
    TIMEOUT 180)
  target_include_directories(sessions_flood_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
