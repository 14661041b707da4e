# Reachability: the UPnP client against a router stand-in on loopback.
ombrix_test(reachability_upnp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reachability_upnp_test.cc ${CMAKE_CURRENT_LIST_DIR}/support/upnp_standin.cc
  DEPS ombrix_network TIMEOUT 120)
target_include_directories(reachability_upnp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# STUN through a NAT router, UPnP / PCP / NAT-PMP mapping by Debian's
# miniupnpd, symmetric NAT and a CGNAT WAN, inside network namespaces.
add_test(NAME netns_reachability
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_reachability.sh $<TARGET_FILE:ombrix-reach> $<TARGET_FILE:ombrix-netinfo>
          $<TARGET_FILE:ombrix-core>)
set_tests_properties(netns_reachability PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)

# The real relay behind miniupnpd: STUN, UPnP / PCP mapping, the pairing
# profile, a phone on the internet side, removal on stop, symmetric and
# double NAT, a replaced LAN address.
add_test(NAME netns_relay_reach
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_relay_reach.sh $<TARGET_FILE:ombrix-core> $<TARGET_FILE:ombrix-phone>
          $<TARGET_FILE:ombrix-console-sim>)
set_tests_properties(netns_relay_reach PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 150)
