# The burst client of bench/forwarder.sh.
add_executable(dns-burst ${CMAKE_SOURCE_DIR}/bench/burst.cpp)
