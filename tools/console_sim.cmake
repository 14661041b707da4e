# ombrix-console-sim: simulated consoles (discovery, wake, stream) for tests
# and demos; ombrix-discover: a small driver that runs discovery, wake and
# Wake-on-LAN from the command line (used by the namespace tests).
add_library(ombrix_console_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/console_sim/options.cc
  ${CMAKE_CURRENT_LIST_DIR}/console_sim/sim.cc
  ${CMAKE_CURRENT_LIST_DIR}/console_sim/stream.cc)
target_include_directories(ombrix_console_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(ombrix_console_sim PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(ombrix_console_sim PUBLIC ombrix_discovery ombrix_network ombrix_base)
ombrix_program(ombrix-console-sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_sim/main.cc
               DEPS ombrix_console_sim Threads::Threads)
ombrix_program(ombrix-discover SOURCES ${CMAKE_CURRENT_LIST_DIR}/discover/main.cc
               DEPS ombrix_discovery ombrix_network ombrix_base)
if(OMBRIX_TESTS)
  ombrix_test(console_sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_sim/console_sim_test.cc
              DEPS ombrix_console_sim ombrix_protocol)
  ombrix_test(console_sim_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_sim/sim_peers_test.cc
              DEPS ombrix_console_sim Threads::Threads)
endif()
