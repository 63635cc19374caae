# The DoQ stand-in resolver of bench/forwarder.sh: our DoQ test server on its own, without the
# test framework the rest of tests/peers links.
add_executable(doq-standin ${CMAKE_SOURCE_DIR}/bench/doq_standin.cpp ${CMAKE_SOURCE_DIR}/tests/peers/doq_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/peers/udp_dns.cpp ${CMAKE_SOURCE_DIR}/tests/peers/pki.cpp)
target_include_directories(doq-standin PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(doq-standin PRIVATE OVELIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  OVELIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(doq-standin PRIVATE ovelin_net ovelin_dns PkgConfig::NGTCP2)
