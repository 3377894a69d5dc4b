# Configures the tree as a user without the test packages does (GoogleTest
# hidden from find_package), for the /usr prefix: one line says the tests
# are off. Builds it in Release, makes the Debian packages, checks their
# names, dependencies and files, unpacks them into a scratch root (nothing
# is installed on the machine) and builds and runs hosts against that root.
# Arguments: -DSOURCE=<project root> -DCONSUMER=<host project> -DWORK=
#            -DREADELF= -DVERSION=<project version>
file(REMOVE_RECURSE ${WORK})
include(ProcessorCount)
ProcessorCount(cores)
if(cores EQUAL 0)
  set(cores 2)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
# (A semicolon would split a matched line into two list items.)
string(REPLACE ";" "," text "${out}")
string(REGEX MATCHALL "[^\n]*tests off[^\n]*" notices "${text}")
list(LENGTH notices n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one line saying the tests are off:\n${out}")
endif()
run(${CMAKE_COMMAND} --build ${WORK}/build -j ${cores})
run(cpack -G DEB --config ${WORK}/build/CPackConfig.cmake -B ${WORK}/debs)

set(deb_version ${VERSION}-1)
# package | fields that must appear in its control file | files it must hold
set(packages libdravok1 libdravok-dev dravok-get)
set(libdravok1_control "Section: libs" "Depends: libcurl4, libc6 .*libstdc\\+\\+6")
set(libdravok1_files "/libdravok\\.so\\.1 -> libdravok\\.so\\.${VERSION}" "/libdravok\\.so\\.${VERSION}\n")
set(libdravok-dev_control "Section: libdevel" "Depends: libdravok1 \\(= ${deb_version}\\)")
set(libdravok-dev_files "usr/include/dravok\\.h" "/libdravok\\.so -> libdravok\\.so\\.1"
  "/pkgconfig/dravok\\.pc" "/cmake/dravok/dravokConfig\\.cmake")
set(dravok-get_control "Section: net" "Depends: libdravok1 \\(= ${deb_version}\\), libc6")
set(dravok-get_files "usr/bin/dravok-get" "usr/share/man/man1/dravok-get\\.1")
# What belongs to another package must not appear.
set(libdravok1_not "dravok\\.h" "libdravok\\.so -> " "bin/")
set(libdravok-dev_not "libdravok\\.so\\.${VERSION}" "bin/")
set(dravok-get_not "lib/")

file(GLOB debs ${WORK}/debs/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "expected three packages, got: ${debs}")
endif()
foreach(package IN LISTS packages)
  # Each package carries the licence where Debian looks for it.
  list(APPEND ${package}_files "usr/share/doc/${package}/copyright")
endforeach()
foreach(package IN LISTS packages)
  file(GLOB deb ${WORK}/debs/${package}_${deb_version}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${package}_${deb_version}: ${debs}")
  endif()
  run(dpkg-deb -I ${deb})
  set(control "${out}")
  foreach(field IN LISTS ${package}_control)
    if(NOT control MATCHES "\n ${field}")
      message(FATAL_ERROR "${package}: no '${field}' in\n${control}")
    endif()
  endforeach()
  run(dpkg-deb -c ${deb})
  set(files "${out}")
  foreach(file IN LISTS ${package}_files)
    if(NOT files MATCHES "${file}")
      message(FATAL_ERROR "${package}: no file matching '${file}' in\n${files}")
    endif()
  endforeach()
  foreach(file IN LISTS ${package}_not)
    if(files MATCHES "${file}")
      message(FATAL_ERROR "${package}: holds '${file}', which belongs elsewhere:\n${files}")
    endif()
  endforeach()
  run(dpkg-deb -x ${deb} ${WORK}/root)
endforeach()

# Multiarch library folder; no run path in the package's tool (it is in /usr).
file(GLOB libs ${WORK}/root/usr/lib/*-linux-gnu*/libdravok.so.1)
if(NOT libs)
  message(FATAL_ERROR "libdravok.so.1 is not in a multiarch folder of /usr/lib")
endif()
get_filename_component(libdir ${libs} DIRECTORY)
run(${READELF} -d ${WORK}/root/usr/bin/dravok-get)
if(out MATCHES "RPATH|RUNPATH")
  message(FATAL_ERROR "the packaged dravok-get has a run path:\n${out}")
endif()

# A host built against the unpacked root, through the CMake package and
# through pkg-config, and the tool, each run against the unpacked library.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
  ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/host -DCMAKE_PREFIX_PATH=${WORK}/root/usr)
run(${CMAKE_COMMAND} --build ${WORK}/host)
foreach(program host/consumer_cmake host/consumer_pkgconfig root/usr/bin/dravok-get)
  set(arguments)
  if(program MATCHES "dravok-get")
    set(arguments --version)
  endif()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/${program} ${arguments})
endforeach()
run(ldd ${WORK}/host/consumer_cmake)
if(NOT out MATCHES "libdravok\\.so\\.1 => ${libdir}/")
  message(FATAL_ERROR "the host did not use the unpacked library:\n${out}")
endif()
