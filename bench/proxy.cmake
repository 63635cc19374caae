add_executable(bench_proxy ${CMAKE_SOURCE_DIR}/bench/proxy_bench.cpp)
target_link_libraries(bench_proxy PRIVATE ovelin_proxy benchmark::benchmark)
