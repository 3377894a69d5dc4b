# Configures the source tree the ways a user does and checks which parts
# each way builds: the tests' default when a test package is missing, an
# explicit request for them then, BUILD_TESTING=OFF, and an embedding
# project. Configuring only; the package test builds such a tree.
# Arguments: -DSOURCE=<project root> -DPARENT=<embedding project> -DWORK=<scratch dir>
file(REMOVE_RECURSE ${WORK})

# Configures into WORK/<name>; sets out (stdout and stderr) and rc.
function(configure name source)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${WORK}/${name} ${ARGN}
    RESULT_VARIABLE code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(out "${stdout}${stderr}" PARENT_SCOPE)
  set(rc ${code} PARENT_SCOPE)
endfunction()

function(expect_cache build name value)
  file(STRINGS ${build}/CMakeCache.txt line REGEX "^${name}:BOOL=")
  if(NOT line STREQUAL "${name}:BOOL=${value}")
    message(FATAL_ERROR "${build}: expected ${name}=${value}, cache has '${line}'")
  endif()
endfunction()

function(expect_lines text pattern count what)
  # A semicolon would split a matched line into two list items.
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL "[^\n]*${pattern}[^\n]*" lines "${text}")
  list(LENGTH lines n)
  if(NOT n EQUAL count)
    message(FATAL_ERROR "${what}: expected ${count} line(s) matching '${pattern}', got ${n}:\n${text}")
  endif()
endfunction()

# A test package missing, default: one line says so, the rest configures.
configure(missing ${SOURCE} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring without GoogleTest failed:\n${out}")
endif()
expect_lines("${out}" "tests off" 1 "default without GoogleTest")
expect_lines("${out}" "tests off, GoogleTest .*libgtest-dev.* not found, install it .*-DDRAVOK_BUILD_TESTS=ON" 1
  "the line names the package and the way back")
expect_cache(${WORK}/missing DRAVOK_BUILD_TESTS OFF)
expect_cache(${WORK}/missing DRAVOK_BUILD_TOOLS ON)
if(EXISTS ${WORK}/missing/tests)
  message(FATAL_ERROR "the tests were configured though off")
endif()
# Configuring again says nothing more: the choice is made.
configure(missing ${SOURCE})
expect_lines("${out}" "tests off" 0 "second configure")

# Asked for explicitly with a package missing: one line, and no build tree.
configure(explicit ${SOURCE} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DDRAVOK_BUILD_TESTS=ON)
if(rc EQUAL 0)
  message(FATAL_ERROR "DRAVOK_BUILD_TESTS=ON without GoogleTest configured:\n${out}")
endif()
expect_lines("${out}" "DRAVOK_BUILD_TESTS=ON needs GoogleTest .*libgtest-dev.*-DDRAVOK_BUILD_TESTS=OFF builds without the tests"
  1 "explicit request")

# BUILD_TESTING=OFF turns them off without a word, whatever is installed.
configure(no-testing ${SOURCE} -DBUILD_TESTING=OFF)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with BUILD_TESTING=OFF failed:\n${out}")
endif()
expect_lines("${out}" "tests off" 0 "BUILD_TESTING=OFF")
expect_cache(${WORK}/no-testing DRAVOK_BUILD_TESTS OFF)

# Embedded, with the parent's BUILD_TESTING on: library only.
configure(parent ${PARENT} -DDRAVOK_SOURCE=${SOURCE})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the embedding project failed:\n${out}")
endif()
expect_lines("${out}" "tests off" 0 "embedded")
expect_cache(${WORK}/parent BUILD_TESTING ON)
expect_cache(${WORK}/parent DRAVOK_BUILD_TESTS OFF)
expect_cache(${WORK}/parent DRAVOK_BUILD_TOOLS OFF)
if(EXISTS ${WORK}/parent/dravok/tests OR EXISTS ${WORK}/parent/dravok/tools)
  message(FATAL_ERROR "the embedded project configured its tests or its tool")
endif()
