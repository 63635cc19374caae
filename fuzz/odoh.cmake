# Oblivious DoH parsers of outside input: the target's key configurations and the relay's response.
ovelin_fuzz(odoh_configs ${CMAKE_CURRENT_LIST_DIR}/odoh_configs.cpp LIBS ovelin_upstream)
ovelin_fuzz(odoh_response ${CMAKE_CURRENT_LIST_DIR}/odoh_response.cpp LIBS ovelin_upstream)
