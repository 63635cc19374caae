ovelin_fuzz(dns ${CMAKE_SOURCE_DIR}/fuzz/dns_fuzz.cpp LIBS ovelin_dns)
