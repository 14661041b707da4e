# Phone sessions over loopback: handshakes per second, the ping round trip
# beside a bare UDP echo, and the receive path per datagram beside a bare
# AEAD open. Figures are meant for a Release build without sanitizers; the
# test build only runs a short smoke pass.
ombrix_bench(sessions_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_bench.cc
             DEPS ombrix_relay ombrix_phone ombrix_protocol ombrix_network ombrix_base)
target_include_directories(sessions_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
if(OMBRIX_TESTS)
  add_test(NAME sessions_bench_smoke COMMAND sessions_bench --benchmark_min_time=0.001
           --benchmark_filter=BM_Handshake|BM_ReceivePath/0)
  set_tests_properties(sessions_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
endif()
