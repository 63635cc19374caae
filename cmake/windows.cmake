# The Windows build's libraries: static builds from scripts/windows-deps, header-only Asio and
# nlohmann-json from the build machine, GoogleTest from Debian's sources.
set(OPENSSL_ROOT_DIR ${OVELIN_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_compile_definitions(PkgConfig::NGHTTP2 INTERFACE NGHTTP2_STATICLIB)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
target_compile_definitions(PkgConfig::NGTCP2 INTERFACE NGTCP2_STATICLIB)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
target_compile_definitions(PkgConfig::PSL INTERFACE PSL_STATIC)

# Only these folders of the host's /usr/include: the rest must not shadow the Windows headers.
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(entry asio asio.hpp nlohmann)
  if(NOT EXISTS ${host_include}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${host_include}/${entry} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${host_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
include_directories(SYSTEM ${host_include})

# Windows 10 and later; Asio needs the version to pick its APIs.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
link_libraries(ws2_32 mswsock)

# GoogleTest for the test programs (built only when one needs it).
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gmock gtest_main)
    if(NOT TARGET GTest::${lib})  # googletest 1.12 names them itself
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
endif()
