# Third-party pieces shared by the test server and the test-support library. Included from
# each of their folders, since find_package targets are local to the folder that finds them.

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# Debian ships cpp-httplib as a compiled library without a CMake package.
if(NOT TARGET dravok_cpp_httplib)
  find_path(DRAVOK_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  find_library(DRAVOK_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  add_library(dravok_cpp_httplib INTERFACE IMPORTED GLOBAL)
  set_target_properties(dravok_cpp_httplib PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${DRAVOK_HTTPLIB_INCLUDE_DIR}"
    INTERFACE_INCLUDE_DIRECTORIES "${DRAVOK_HTTPLIB_INCLUDE_DIR}"
    # The compiled library was built with TLS; the header must agree or class layouts differ.
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT"
    INTERFACE_LINK_LIBRARIES "${DRAVOK_HTTPLIB_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
endif()
