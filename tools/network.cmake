# ombrix-netinfo: what the network facilities see (LAN, IPv6, proxy tunnels)
# and single test datagrams through the socket helpers.
ombrix_program(ombrix-netinfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/netinfo/main.cc DEPS ombrix_network)
