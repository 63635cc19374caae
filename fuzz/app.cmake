# The desktop program's window bridge: request heads from anyone who can reach its loopback port.
ovelin_fuzz(bridge_request ${CMAKE_CURRENT_LIST_DIR}/bridge_request.cpp LIBS ovelin_app)
