ovelin_fuzz(settings ${CMAKE_SOURCE_DIR}/fuzz/settings_fuzz.cpp LIBS ovelin_engine)
