# What the privileged helper reads: one request on its standard input, and server texts in
# resolvectl's forms (also read from the user-writable backup).
ovelin_fuzz(helper_request ${CMAKE_CURRENT_LIST_DIR}/helper_request.cpp LIBS ovelin_sysdns)
