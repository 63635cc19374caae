# A connectivity check's plain-HTTP response: the parser and the portal verdict drawn from it.
ovelin_fuzz(portal_check ${CMAKE_CURRENT_LIST_DIR}/portal_check.cpp LIBS ovelin_engine)
