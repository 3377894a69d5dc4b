# Installs the build into a fresh prefix, builds the consumer project
# against it and runs both of its programs.
file(REMOVE_RECURSE ${WORK})
# A host of a cross build (-m32) is built with the same toolchain.
set(consumer_toolchain "")
if(TOOLCHAIN)
  set(consumer_toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
file(GLOB_RECURSE libdirs LIST_DIRECTORIES false ${WORK}/prefix/*/libdravok.so.*)
list(GET libdirs 0 lib)
get_filename_component(libdir ${lib} DIRECTORY)
# The licence, and a .pc naming the prefix's folders as they are: absolute,
# without "..".
if(NOT EXISTS ${WORK}/prefix/share/doc/dravok/LICENSE)
  message(FATAL_ERROR "cmake --install installed no LICENSE (share/doc/dravok/LICENSE)")
endif()
file(RELATIVE_PATH rel_libdir ${WORK}/prefix ${libdir})
file(READ ${libdir}/pkgconfig/dravok.pc pc)
if(NOT pc MATCHES "prefix=${WORK}/prefix\nlibdir=${WORK}/prefix/${rel_libdir}\nincludedir=${WORK}/prefix/include\n")
  message(FATAL_ERROR "dravok.pc does not name the prefix's folders:\n${pc}")
endif()
# pkg-config is told where the .pc is, as a user does: CMake looks in a
# prefix's multiarch folder only for native builds.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
  ${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/build -DCMAKE_PREFIX_PATH=${WORK}/prefix
  ${consumer_toolchain})
run(${CMAKE_COMMAND} --build ${WORK}/build)
foreach(program consumer_cmake consumer_pkgconfig)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/build/${program}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} exited with ${rc}")
  endif()
endforeach()

# The installed tool finds the installed library by itself, from wherever
# the prefix is moved: its run path is relative, to the library folder.
if(TOOL)
  execute_process(COMMAND ${READELF} -d ${WORK}/prefix/bin/dravok-get OUTPUT_VARIABLE dynamic)
  file(RELATIVE_PATH rel ${WORK}/prefix/bin ${libdir})
  if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/${rel}\\]")
    message(FATAL_ERROR "dravok-get's run path is not $ORIGIN/${rel}:\n${dynamic}")
  endif()
  file(RENAME ${WORK}/prefix ${WORK}/moved)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
      ${WORK}/moved/bin/dravok-get --version
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${VERSION}")
    message(FATAL_ERROR "the installed dravok-get did not run (${rc}):\n${out}${err}")
  endif()
endif()
