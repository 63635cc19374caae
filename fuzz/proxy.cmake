ovelin_fuzz(proxy_handle ${CMAKE_SOURCE_DIR}/fuzz/proxy_handle.cpp LIBS ovelin_proxy)
