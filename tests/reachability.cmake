# Reachability: the UPnP client against a router stand-in on loopback.
ombrix_test(reachability_upnp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reachability_upnp_test.cc ${CMAKE_CURRENT_LIST_DIR}/support/upnp_standin.cc
  DEPS ombrix_network TIMEOUT 120)
target_include_directories(reachability_upnp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
