# The Windows developer kit as a host developer meets it: makes the ZIP,
# unpacks it, checks what it holds (the DLL stripped with a debug link, the
# .def, the version resource, the .pc), links a host against DRAVOK.lib as
# MSVC would (clang for i686-pc-windows-msvc, lld-link /safeseh) and one
# against the GNU import library with the .pc's flags, and runs both under
# wine from the kit's bin folder.
# Arguments: -DBUILD= -DSOURCE=<project root> -DHERE=<this folder> -DWORK=
#   -DVERSION= -DTOOL=<0|1> -DCPACK= -DOBJDUMP= -DWINDRES= -DCC=<mingw gcc>
#   -DCLANG= -DLLD_LINK= -DWINE= ; DRAVOK_TESTSERVER_URL in the environment.
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${WORK}/zip)
set(zip ${WORK}/zip/dravok-${VERSION}-windows-x86.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "no ${zip}")
endif()
file(MAKE_DIRECTORY ${WORK}/unpacked)
run(${CMAKE_COMMAND} -E chdir ${WORK}/unpacked ${CMAKE_COMMAND} -E tar xf ${zip})
set(kit ${WORK}/unpacked/dravok-${VERSION}-windows-x86)

set(expected bin/DRAVOK.dll bin/libcurl.dll include/dravok.h lib/DRAVOK.lib lib/libDRAVOK.dll.a
  lib/DRAVOK.def lib/pkgconfig/dravok.pc lib/cmake/dravok/dravokConfig.cmake README-windows.txt
  LICENSE.txt)
# Every licence the source tree keeps for what the kit bundles.
file(GLOB_RECURSE licences RELATIVE ${SOURCE} ${SOURCE}/licenses/*)
list(APPEND expected ${licences})
if(NOT licences MATCHES "curl")
  message(FATAL_ERROR "no curl licence in ${SOURCE}/licenses")
endif()
if(TOOL)
  list(APPEND expected bin/dravok-get.exe)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${kit}/${file})
    file(GLOB_RECURSE held RELATIVE ${kit} ${kit}/*)
    message(FATAL_ERROR "the kit lacks ${file}; it holds: ${held}")
  endif()
endforeach()
# README-windows.txt names every file of the kit: a line starts with its
# path, with a folder of it (ending in /), or with a pattern of it (*).
file(STRINGS ${kit}/README-windows.txt readme_lines)
set(listed)
foreach(line IN LISTS readme_lines)
  string(REGEX MATCH "^[A-Za-z0-9_./*-]+" path "${line}")
  if(path MATCHES "[./]")
    string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${path}")
    string(REPLACE "*" "[^/]*" pattern "${pattern}")
    if(pattern MATCHES "/$")
      string(APPEND pattern ".*")
    endif()
    list(APPEND listed "^${pattern}$")
  endif()
endforeach()
file(GLOB_RECURSE held RELATIVE ${kit} ${kit}/*)
foreach(file IN LISTS held)
  set(found OFF)
  foreach(pattern IN LISTS listed)
    if(file MATCHES "${pattern}")
      set(found ON)
      break()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "README-windows.txt does not list ${file} of the kit")
  endif()
endforeach()
if(NOT held MATCHES "share/man/man3/CURL_Init\\.3")
  message(FATAL_ERROR "the kit lacks the section-3 manual pages: ${held}")
endif()

if(EXISTS ${kit}/bin/DRAVOK.dll.debug)
  message(FATAL_ERROR "the debug file belongs beside the build's DLL, not in the kit")
endif()

# Stripped, with a debug link to the file the build keeps.
run(${OBJDUMP} -h ${kit}/bin/DRAVOK.dll)
if(out MATCHES "\\.debug_" OR NOT out MATCHES "\\.gnu_debuglink")
  message(FATAL_ERROR "DRAVOK.dll is not stripped with a debug link:\n${out}")
endif()
run(${OBJDUMP} -s -j .gnu_debuglink ${kit}/bin/DRAVOK.dll)
if(NOT out MATCHES "DRAVOK\\.dll\\.debu")
  message(FATAL_ERROR "the debug link does not name DRAVOK.dll.debug:\n${out}")
endif()

# The .def names exactly the DLL's exports, undecorated.
file(STRINGS ${kit}/lib/DRAVOK.def def_lines)
set(def_names)
foreach(line IN LISTS def_lines)
  if(line MATCHES "^[ \t]+([^ \t]+)")
    list(APPEND def_names ${CMAKE_MATCH_1})
  endif()
endforeach()
run(${OBJDUMP} -p ${kit}/bin/DRAVOK.dll)
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_0-9@]+" rows "${out}")
set(dll_names)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND dll_names ${name})
endforeach()
list(SORT def_names)
list(SORT dll_names)
list(LENGTH dll_names export_count)
if(export_count EQUAL 0 OR NOT def_names STREQUAL dll_names)
  message(FATAL_ERROR "DRAVOK.def and the DLL differ\n  def: ${def_names}\n  DLL: ${dll_names}")
endif()
foreach(name IN LISTS def_names)
  if(name MATCHES "^_|@")
    message(FATAL_ERROR "DRAVOK.def names ${name} decorated")
  endif()
endforeach()

# The version resources, read back from the DLL and the tool: the
# version, the names, and the licence's copyright line.
string(REPLACE "." ", " numbers "${VERSION}")
file(STRINGS ${SOURCE}/LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "([().])" "\\\\\\1" copyright "${copyright}")
set(binaries DRAVOK.dll)
if(TOOL)
  list(APPEND binaries dravok-get.exe)
endif()
foreach(binary IN LISTS binaries)
  run(${WINDRES} -i ${kit}/bin/${binary} -O rc)
  foreach(item "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
      "VALUE \"ProductName\", \"DRAVOK\"" "VALUE \"FileVersion\", \"${VERSION}\""
      "VALUE \"FileDescription\", \"[^\"]+\"" "VALUE \"OriginalFilename\", \"${binary}\""
      "VALUE \"LegalCopyright\", \"${copyright}\"")
    if(NOT out MATCHES "${item}")
      message(FATAL_ERROR "the version resource of ${binary} lacks ${item}:\n${out}")
    endif()
  endforeach()
endforeach()

# The MSVC way, through the kit's CMake package in a Debug build (the kit
# is RelWithDebInfo or Release): every export referenced, linked with
# /safeseh against DRAVOK.lib.
set(exports_c "/* Every export of DRAVOK.def, by address. */\n")
set(table "")
foreach(name IN LISTS def_names)
  string(APPEND exports_c "void ${name}(void);\n")
  string(APPEND table "    (void*)&${name},\n")
endforeach()
string(APPEND exports_c "void* const dravok_all_exports[] = {\n${table}};\n"
  "const int dravok_export_count = ${export_count};\n")
file(WRITE ${WORK}/exports.c "${exports_c}")
get_filename_component(lld_dir ${LLD_LINK} DIRECTORY)
run(${CMAKE_COMMAND} -E env "PATH=${lld_dir}:$ENV{PATH}"
  ${CMAKE_COMMAND} -S ${HERE}/msvc_consumer -B ${WORK}/msvc -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_TOOLCHAIN_FILE=${HERE}/msvc_consumer/clang-msvc.cmake -DCMAKE_C_COMPILER=${CLANG}
  -DCMAKE_PREFIX_PATH=${kit} "-DHOST_SOURCES=${HERE}/msvc_host.c\;${WORK}/exports.c")
run(${CMAKE_COMMAND} -E env "PATH=${lld_dir}:$ENV{PATH}" ${CMAKE_COMMAND} --build ${WORK}/msvc)
file(READ ${WORK}/msvc/linked-import-library.txt implib)
if(NOT implib STREQUAL "${kit}/lib/DRAVOK.lib")
  message(FATAL_ERROR "the kit's CMake package gave an MSVC consumer ${implib}, not lib/DRAVOK.lib")
endif()
file(COPY ${WORK}/msvc/msvc_host.exe DESTINATION ${kit}/bin)

# The MinGW way, with the flags of the kit's .pc.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${kit}/lib/pkgconfig pkg-config --cflags --libs dravok)
string(STRIP "${out}" pc_flags)
if(NOT pc_flags MATCHES "-lDRAVOK")
  message(FATAL_ERROR "the kit's .pc does not name -lDRAVOK: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${CC} ${HERE}/gnu_host.c ${pc_flags} -o ${kit}/bin/gnu_host.exe)

foreach(host msvc_host gnu_host)
  execute_process(COMMAND ${WINE} ${kit}/bin/${host}.exe WORKING_DIRECTORY ${kit}/bin
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${host} exited with ${rc}:\n${out}${err}")
  endif()
endforeach()
