# The HTTP client's response parsers: HTTP/1.1 responses and HTTP/2 frames into the client session.
ovelin_fuzz(http_h1 ${CMAKE_CURRENT_LIST_DIR}/http_h1_fuzz.cpp LIBS ovelin_net)
ovelin_fuzz(http_h2 ${CMAKE_CURRENT_LIST_DIR}/http_h2_fuzz.cpp LIBS ovelin_net)
