# The media path under load (console -> relay -> phone on loopback): largest
# loss-free forwarding rate and CPU per packet beside a bare recv+seal+send
# loop, per-class latency beside the direct path and the pacer's own figure,
# 16 sessions at 40 Mbit/s. A program, not a ctest: run it from a Release
# build (build/media-rel/bench/media_bench, or --quick for a smoke run).
ombrix_bench(media_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cc
             DEPS ombrix_relay ombrix_protocol ombrix_network ombrix_profile ombrix_base)
