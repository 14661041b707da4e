# ombrix-e2e: traffic generator, bare forwarding floors and phone-side
# receiver of the end-to-end media benchmark (bench/e2e/run.sh, run by
# scripts/bench.sh e2e). It links the console simulator's packet builder and
# the phone client's session and media receiver.
ombrix_program(ombrix-e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_tool.cc
               DEPS ombrix_phone ombrix_console_sim ombrix_protocol ombrix_network ombrix_base)
