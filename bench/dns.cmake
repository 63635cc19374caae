add_executable(bench_dns ${CMAKE_SOURCE_DIR}/bench/dns_bench.cpp)
target_link_libraries(bench_dns PRIVATE ovelin_dns benchmark::benchmark)
