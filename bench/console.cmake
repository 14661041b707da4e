# Console server throughput beside a bare Beast handler (a plain program).
add_executable(console_bench console_bench.cc)
target_compile_options(console_bench PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(console_bench PRIVATE ombrix_webui)
