# Reliable channel and downlink pacer: per-packet costs.
ombrix_bench(protocol_channel_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_channel_bench.cc
  DEPS ombrix_protocol)
