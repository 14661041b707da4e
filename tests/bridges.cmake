# LAN service bridges end to end in network namespaces: ombrix-phone tcp and
# udp through ombrix-core to services of a LAN host (a 50 MiB download, a
# UDP echo of 10 000 datagrams, the refusal texts, closes, open/close cycles,
# both kinds of backpressure).
add_test(NAME netns_bridges
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_bridges.sh $<TARGET_FILE:ombrix-core> $<TARGET_FILE:ombrix-phone>)
set_tests_properties(netns_bridges PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 180)
# ombrix-phone's TCP and UDP forwarders against an in-process loopback relay.
if(OMBRIX_TESTS)
  ombrix_test(bridges_forward_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridges_forward_test.cc
    DEPS ombrix_relay ombrix_phone ombrix_protocol ombrix_network ombrix_base
    TIMEOUT 120)
  target_include_directories(bridges_forward_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
