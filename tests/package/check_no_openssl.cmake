# Configures and builds the tree as on a machine without libssl-dev
# (OpenSSL hidden from find_package, no tests): one line says the tool has
# no --checksum; the library and the tool build; the tool refuses
# --checksum with the reason, and still runs otherwise (--help). The same
# tree has an absolute CMAKE_INSTALL_LIBDIR, as some distributions set it:
# its install's .pc names that folder.
# Arguments: -DSOURCE=<project root> -DWORK=<scratch dir>
file(REMOVE_RECURSE ${WORK})
include(ProcessorCount)
ProcessorCount(cores)
if(cores EQUAL 0)
  set(cores 2)
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DDRAVOK_BUILD_TESTS=OFF
    -DCMAKE_INSTALL_PREFIX=${WORK}/prefix -DCMAKE_INSTALL_LIBDIR=${WORK}/prefix/lib/abs
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring without OpenSSL failed (${rc}):\n${out}${err}")
endif()
string(REPLACE ";" "," text "${out}${err}")
string(REGEX MATCHALL "[^\n]*OpenSSL[^\n]*" lines "${text}")
list(LENGTH lines n)
if(NOT n EQUAL 1 OR NOT lines MATCHES "dravok-get without --checksum .*libssl-dev.* not found")
  message(FATAL_ERROR "expected one line saying what the tool lacks without OpenSSL:\n${text}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build -j ${cores} --target dravok dravok-get
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building without OpenSSL failed (${rc}):\n${out}${err}")
endif()

set(tool ${WORK}/build/tools/dravok-get/dravok-get)
execute_process(COMMAND ${tool} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dravok-get --help failed (${rc}):\n${out}${err}")
endif()
string(REPEAT "0" 64 zeros)
execute_process(COMMAND ${tool} --checksum=sha256=${zeros} -o ${WORK}/x http://127.0.0.1:9/x
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "--checksum is not available: this dravok-get was built without OpenSSL")
  message(FATAL_ERROR "dravok-get --checksum without OpenSSL: expected exit 2 and the reason (${rc}):\n${out}${err}")
endif()
if(EXISTS ${WORK}/x)
  message(FATAL_ERROR "dravok-get wrote ${WORK}/x though it refused --checksum")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK}/build RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing failed (${rc}):\n${out}${err}")
endif()
file(READ ${WORK}/prefix/lib/abs/pkgconfig/dravok.pc pc)
if(NOT pc MATCHES "\nlibdir=${WORK}/prefix/lib/abs\nincludedir=${WORK}/prefix/include\n")
  message(FATAL_ERROR "the .pc of an absolute CMAKE_INSTALL_LIBDIR:\n${pc}")
endif()
