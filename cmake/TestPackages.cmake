# Finds, quietly, what the test suite needs beyond the library's own
# packages. Sets DRAVOK_TEST_PACKAGE_MISSING to the first one missing, named
# with the Debian package that brings it, or to "" when all are there.
function(dravok_find_test_packages)
  set(missing "")
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(missing "GoogleTest (Debian package libgtest-dev)")
  elseif(WIN32)
    # The cross build's fixture reaches its servers through a libcurl of its
    # own; the JSON library is header-only and comes from the host.
    find_package(CURL CONFIG QUIET)
    find_path(DRAVOK_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT CURL_FOUND)
      set(missing "libcurl built for Windows (scripts/build-windows-deps.sh)")
    elseif(NOT DRAVOK_JSON_INCLUDE_DIR)
      set(missing "nlohmann-json (Debian package nlohmann-json3-dev)")
    endif()
  else()
    find_package(OpenSSL QUIET)
    find_package(nlohmann_json 3 QUIET)
    find_path(DRAVOK_HTTPLIB_INCLUDE_DIR httplib.h)
    find_library(DRAVOK_HTTPLIB_LIBRARY cpp-httplib)
    find_program(DRAVOK_OPENSSL_PROGRAM openssl)
    if(NOT DRAVOK_HTTPLIB_INCLUDE_DIR OR NOT DRAVOK_HTTPLIB_LIBRARY)
      set(missing "cpp-httplib (Debian package libcpp-httplib-dev)")
    elseif(NOT nlohmann_json_FOUND)
      set(missing "nlohmann-json (Debian package nlohmann-json3-dev)")
    elseif(NOT OPENSSL_FOUND)
      set(missing "OpenSSL's headers (Debian package libssl-dev)")
    elseif(NOT DRAVOK_OPENSSL_PROGRAM)
      set(missing "the openssl program (Debian package openssl)")
    else()
      # The Python package's tests run under Debian's interpreter, whose
      # pytest is a package of its own (not a pyenv or a virtualenv's).
      find_program(DRAVOK_PYTHON3 NAMES python3 HINTS /usr/bin)
      set(pytest_rc 1)
      if(DRAVOK_PYTHON3)
        execute_process(COMMAND ${DRAVOK_PYTHON3} -c "import pytest" RESULT_VARIABLE pytest_rc
          OUTPUT_QUIET ERROR_QUIET)
      endif()
      if(NOT pytest_rc EQUAL 0)
        set(missing "pytest for python3 (Debian package python3-pytest)")
      endif()
    endif()
  endif()
  set(DRAVOK_TEST_PACKAGE_MISSING "${missing}" PARENT_SCOPE)
endfunction()
