# The release manifest: read from the network before anything is verified.
ovelin_fuzz(update_manifest ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp LIBS ovelin_update)
