# Configures the tree as a user without the test packages does (GoogleTest
# hidden from find_package), for the /usr prefix: one line says the tests
# are off. Builds it in Release; cpack refuses to make the Debian packages
# without a maintainer, or without `file`, each in one line; makes them,
# checks their names, dependencies, files and control files, has lintian
# find neither error nor warning in them, holds the symbols file to the
# library's dynamic symbols, unpacks them into a scratch root (nothing is
# installed on the machine), renders their manual pages with man, builds
# and runs hosts against that root, and has dpkg-shlibdeps give hosts the
# minimum version of what they use.
# Arguments: -DSOURCE=<project root> -DCONSUMER=<host project> -DWORK=
#            -DREADELF= -DNM= -DLINTIAN= -DMAN= -DVERSION=<project version>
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

# The line a refused cpack gives, whose text matches pattern.
function(expect_cpack_refusal pattern what)
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${WORK}/build/CPackConfig.cmake
      -B ${WORK}/refused ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" "," text "${out}${err}")
  string(REGEX MATCHALL "[^\n]*${pattern}[^\n]*" lines "${text}")
  list(LENGTH lines n)
  if(rc EQUAL 0 OR NOT n EQUAL 1)
    message(FATAL_ERROR "${what}: expected cpack to stop with one line matching '${pattern}' (${rc}):\n${text}")
  endif()
  if(EXISTS ${WORK}/refused/libdravok1_${VERSION}-1_amd64.deb)
    message(FATAL_ERROR "${what}: a package was made all the same")
  endif()
endfunction()
# No maintainer configured: cpack says how to name one.
expect_cpack_refusal("needs the maintainer as 'Name <address>'.*-DDRAVOK_PACKAGE_CONTACT=" "no maintainer")
# A placeholder is no better.
run(${CMAKE_COMMAND} "-DDRAVOK_PACKAGE_CONTACT=DRAVOK maintainers <dravok@localhost>" ${WORK}/build)
expect_cpack_refusal("needs the maintainer as 'Name <address>'.*now: 'DRAVOK maintainers <dravok@localhost>'"
  "a placeholder maintainer")
run(${CMAKE_COMMAND} "-DDRAVOK_PACKAGE_CONTACT=DRAVOK package test <packages@dravok.test>" ${WORK}/build)
# Without file on the PATH (dpkg-shlibdeps there): one line names it.
file(MAKE_DIRECTORY ${WORK}/path-without-file)
find_program(shlibdeps dpkg-shlibdeps REQUIRED)
file(CREATE_LINK ${shlibdeps} ${WORK}/path-without-file/dpkg-shlibdeps SYMBOLIC)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${WORK}/path-without-file
    ${CMAKE_CPACK_COMMAND} -G DEB --config ${WORK}/build/CPackConfig.cmake -B ${WORK}/refused
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE ";" "," text "${out}${err}")
string(REGEX MATCHALL "[^\n]*cpack -G DEB needs the programs file and dpkg-shlibdeps \\(apt-get install file dpkg-dev\\)[^\n]*not found: file \\(package file\\)\n"
  lines "${text}")
list(LENGTH lines n)
if(rc EQUAL 0 OR NOT n EQUAL 1)
  message(FATAL_ERROR "without file: expected one line naming it (${rc}):\n${out}${err}")
endif()

run(${CMAKE_CPACK_COMMAND} -G DEB --config ${WORK}/build/CPackConfig.cmake -B ${WORK}/debs)

set(deb_version ${VERSION}-1)
# package | fields that must appear in its control file | files it must hold
set(packages libdravok1 libdravok-dev dravok-get python3-dravok)
set(libdravok1_control "Section: libs" "Depends: libcurl4, libc6 .*libstdc\\+\\+6")
set(libdravok1_files "/libdravok\\.so\\.1 -> libdravok\\.so\\.${VERSION}" "/libdravok\\.so\\.${VERSION}\n")
set(libdravok-dev_control "Section: libdevel" "Depends: libdravok1 \\(= ${deb_version}\\)")
set(libdravok-dev_files "usr/include/dravok\\.h" "/libdravok\\.so -> libdravok\\.so\\.1"
  "/pkgconfig/dravok\\.pc" "/cmake/dravok/dravokConfig\\.cmake" "usr/share/man/man3/CURL_Init\\.3\\.gz"
  "usr/share/man/man3/CURLDownload_SetKeepSegments\\.3\\.gz")
set(dravok-get_control "Section: net" "Depends: libdravok1 \\(= ${deb_version}\\), libc6")
set(dravok-get_files "usr/bin/dravok-get" "usr/share/man/man1/dravok-get\\.1\\.gz")
set(python3-dravok_control "Section: python" "Architecture: all"
  "Depends: python3:any, libdravok1 \\(>= ${VERSION}\\)")
set(python3-dravok_files "usr/lib/python3/dist-packages/dravok/__init__\\.py"
  "usr/lib/python3/dist-packages/dravok/_native\\.py" "usr/lib/python3/dist-packages/dravok/py\\.typed")
# Its control files besides control and md5sums: the library has the
# symbols, its shlibs and the ldconfig trigger, and no maintainer scripts.
set(libdravok1_control_files shlibs symbols triggers)
set(libdravok-dev_control_files)
set(dravok-get_control_files)
# Its byte code is made by py3compile at installation, removed by py3clean.
set(python3-dravok_control_files postinst prerm)
# What belongs to another package must not appear.
set(libdravok1_not "dravok\\.h" "libdravok\\.so -> " "bin/")
set(libdravok-dev_not "libdravok\\.so\\.${VERSION}" "bin/")
set(dravok-get_not "lib/")
set(python3-dravok_not "__pycache__" "\\.so" "bin/" "tests/")

file(GLOB debs ${WORK}/debs/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 4)
  message(FATAL_ERROR "expected four packages, got: ${debs}")
endif()
foreach(package IN LISTS packages)
  # Each package carries the licence and its changelog where Debian looks for them.
  list(APPEND ${package}_files "usr/share/doc/${package}/copyright"
    "usr/share/doc/${package}/changelog\\.Debian\\.gz")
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
  string(REGEX MATCHALL "\n +[0-9]+ bytes, +[0-9]+ lines( +\\*)? +[a-z0-9]+" listed "${control}")
  set(control_files)
  foreach(entry IN LISTS listed)
    string(REGEX REPLACE ".* " "" entry "${entry}")
    if(NOT entry MATCHES "^(control|md5sums)$")
      list(APPEND control_files ${entry})
    endif()
  endforeach()
  list(SORT control_files)
  if(NOT "${control_files}" STREQUAL "${${package}_control_files}")
    message(FATAL_ERROR "${package}: control files '${control_files}', expected '${${package}_control_files}':\n${control}")
  endif()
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

# lintian, Debian's package checker: no error, no warning.
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian not found (scripts/install-deps.sh installs it)")
endif()
execute_process(COMMAND ${LINTIAN} --no-cfg ${debs} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" findings "${out}${err}")
if(findings OR NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian (${rc}):\n${out}${err}")
endif()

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

# Stripped and hardened: no symbol table, bound at start, a read-only
# relocation table.
file(GLOB library ${libdir}/libdravok.so.${VERSION})
foreach(binary ${library} ${WORK}/root/usr/bin/dravok-get)
  run(${READELF} -S -d -l ${binary})
  if(out MATCHES "\\.symtab|\\.debug_" OR NOT out MATCHES "BIND_NOW" OR NOT out MATCHES "GNU_RELRO")
    message(FATAL_ERROR "${binary} is not stripped or not hardened:\n${out}")
  endif()
endforeach()

# Fortified: the library calls checked variants of the C library's buffer
# functions (__memcpy_chk and the like).
run(${NM} -D --undefined-only ${library})
if(NOT out MATCHES "__[a-z_]+_chk")
  message(FATAL_ERROR "the library calls no checked function (_FORTIFY_SOURCE):\n${out}")
endif()

# The symbols file names exactly what the library exports.
run(${NM} -D --defined-only ${library})
string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_0-9]+" rows "${out}")
set(exported)
foreach(row IN LISTS rows)
  string(REGEX REPLACE ".* " "" name "${row}")
  list(APPEND exported ${name})
endforeach()
file(STRINGS ${SOURCE}/packaging/debian/libdravok1.symbols lines REGEX "^ ")
set(listed)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ ([^@]+)@Base .*" "\\1" name "${line}")
  list(APPEND listed ${name})
endforeach()
list(SORT exported)
list(SORT listed)
if(NOT exported OR NOT exported STREQUAL listed)
  message(FATAL_ERROR "the symbols file and the library's exports differ\n  symbols file: ${listed}\n  nm -D: ${exported}")
endif()

# Every packaged manual page renders without a warning from man.
file(GLOB_RECURSE pages ${WORK}/root/usr/share/man/*.gz)
list(LENGTH pages n)
list(LENGTH exported exports)
math(EXPR expected "${exports} + 1")
if(NOT n EQUAL expected)
  message(FATAL_ERROR "expected ${expected} manual pages (one per export and the tool's), got: ${pages}")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80 ${MAN} --warnings -l ${page}
    RESULT_VARIABLE rc OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR warnings OR NOT rendered MATCHES "NAME")
    message(FATAL_ERROR "man --warnings on ${page} (${rc}):\n${warnings}")
  endif()
endforeach()

# The .pc names the package's folders as they will be, /usr ones, so that
# pkg-config leaves the system's include folder out.
file(READ ${libdir}/pkgconfig/dravok.pc pc)
get_filename_component(multiarch ${libdir} NAME)
if(NOT pc MATCHES "prefix=/usr\nlibdir=/usr/lib/${multiarch}\nincludedir=/usr/include\n")
  message(FATAL_ERROR "the packaged dravok.pc does not name the /usr folders:\n${pc}")
endif()
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig pkg-config --cflags dravok)
if(NOT out STREQUAL "\n" AND NOT out STREQUAL " \n")
  message(FATAL_ERROR "pkg-config --cflags dravok gives '${out}' for a /usr install, no flags expected")
endif()

# A host built against the unpacked root, through the CMake package and
# through pkg-config (the root as its sysroot), and the tool, each run
# against the unpacked library.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig PKG_CONFIG_SYSROOT_DIR=${WORK}/root
  ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/host -DCMAKE_PREFIX_PATH=${WORK}/root/usr)
run(${CMAKE_COMMAND} --build ${WORK}/host)
foreach(program host/consumer_cmake host/consumer_pkgconfig root/usr/bin/dravok-get)
  set(arguments)
  if(program MATCHES "dravok-get")
    set(arguments --version)
  endif()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/${program} ${arguments})
endforeach()
# The unpacked Python package finds the unpacked library by the loader's
# search, with the exports of this release. (No semicolons in the code:
# run() would split it into list items.)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} PYTHONPATH=${WORK}/root/usr/lib/python3/dist-packages
  PYTHONDONTWRITEBYTECODE=1 --unset=DRAVOK_LIBRARY
  ${PYTHON} -c "import dravok\nlib = dravok.load()\nprint(dravok.__file__, lib.path, lib.CURLDownload_GetOutcome is not None)")
if(NOT out MATCHES "^${WORK}/root/usr/lib/python3/dist-packages/dravok/__init__\\.py libdravok\\.so\\.1 True\n$")
  message(FATAL_ERROR "the packaged Python package did not load the unpacked library:\n${out}")
endif()
run(ldd ${WORK}/host/consumer_cmake)
if(NOT out MATCHES "libdravok\\.so\\.1 => ${libdir}/")
  message(FATAL_ERROR "the host did not use the unpacked library:\n${out}")
endif()

# dpkg-shlibdeps, as a host's package build runs it, reads the symbols file:
# a host that uses only 1.0.0's exports depends on libdravok1 (>= 1.0.0),
# one that uses CURLDownload_SetKeepSegments on (>= 1.1.0).
set(shlibs ${WORK}/shlibdeps)
file(GLOB libdeb ${WORK}/debs/libdravok1_${deb_version}_*.deb)
file(MAKE_DIRECTORY ${shlibs}/debian/libdravok1)
run(dpkg-deb -x ${libdeb} ${shlibs}/debian/libdravok1)
run(dpkg-deb -e ${libdeb} ${shlibs}/debian/libdravok1/DEBIAN)
file(TOUCH ${shlibs}/debian/control)
file(RELATIVE_PATH packaged_libdir ${WORK}/root ${libdir})
foreach(host old new)
  set(defines)
  if(host STREQUAL "old")
    set(want "1.0.0")
  else()
    set(want "1.1.0")
    set(defines -DUSES_1_1_0)
  endif()
  run(cc ${defines} -I${WORK}/root/usr/include ${SOURCE}/tests/package/min_version_host.c -L${libdir}
    -ldravok -o ${shlibs}/${host})
  execute_process(COMMAND dpkg-shlibdeps -O -l${shlibs}/debian/libdravok1/${packaged_libdir} ${host}
    WORKING_DIRECTORY ${shlibs} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "libdravok1 \\(>= ${want}\\)")
    message(FATAL_ERROR "dpkg-shlibdeps for a host of ${want}'s exports (${rc}): expected libdravok1 (>= ${want}):\n${out}${err}")
  endif()
endforeach()
