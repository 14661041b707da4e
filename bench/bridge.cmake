# ombrix-bridge-bench: the LAN service and the phone-side client of the
# bridge benchmark (bench/bridge/run.sh, run by scripts/bench.sh bridge):
# TCP bulk download and small request/response round trips, the same
# program on every path (direct, wireguard-go tunnel, the relay's bridge).
ombrix_program(ombrix-bridge-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge_tool.cc DEPS Threads::Threads)
