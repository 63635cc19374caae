# Parsers of outside input in sysdns: the backup file (user-writable) and resolv.conf text.
ovelin_fuzz(sysdns ${CMAKE_CURRENT_LIST_DIR}/sysdns_fuzz.cpp LIBS ovelin_sysdns)
