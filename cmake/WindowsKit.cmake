# DRAVOK.dll as a Windows host developer gets it (included from src/ for the
# dravok target):
#  - a version resource;
#  - DRAVOK.def, every export by its plain name, written by the linker;
#  - DRAVOK.lib beside the GNU import library libDRAVOK.dll.a: an import
#    library in the short form MSVC's linker takes (/safeseh included),
#    made from the .def by llvm-dlltool;
#  - the DLL stripped, its debug information in DRAVOK.dll.debug, which the
#    DLL names in its debug link;
#  - install rules for the kit's other files: libcurl.dll, the licences,
#    README-windows.txt.
configure_file(${PROJECT_SOURCE_DIR}/src/platform/win32/version.rc.in
  ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)
target_sources(dravok PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/version.rc)

set(dravok_def $<TARGET_LINKER_FILE_DIR:dravok>/DRAVOK.def)
set(dravok_lib $<TARGET_LINKER_FILE_DIR:dravok>/DRAVOK.lib)
set(dravok_debug $<TARGET_FILE:dravok>.debug)
target_link_options(dravok PRIVATE -Wl,--output-def,${dravok_def})

find_program(DRAVOK_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(DRAVOK_DLLTOOL)
  set(dravok_make_lib COMMAND ${DRAVOK_DLLTOOL} -m i386 -d ${dravok_def} -D DRAVOK.dll -l ${dravok_lib})
else()
  message(STATUS "DRAVOK: llvm-dlltool not found (Debian package llvm): no DRAVOK.lib for MSVC")
endif()
add_custom_command(TARGET dravok POST_BUILD
  ${dravok_make_lib}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:dravok> ${dravok_debug}
  COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:dravok>
  COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:dravok>
    ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:dravok>.debug $<TARGET_FILE_NAME:dravok>
  COMMENT "DRAVOK.def, DRAVOK.lib, and DRAVOK.dll stripped with its debug information beside it"
  VERBATIM)

install(FILES ${dravok_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(DRAVOK_DLLTOOL)
  install(FILES ${dravok_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # The CMake package gives it to an MSVC-style consumer (cmake/dravokConfig.cmake.in).
  set(DRAVOK_MSVC_IMPLIB ${CMAKE_INSTALL_LIBDIR}/DRAVOK.lib)
endif()
# Not in the kit: fetched on its own by whoever debugs the DLL.
install(FILES ${dravok_debug} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug EXCLUDE_FROM_ALL)

# The libcurl.dll that DRAVOK.dll loads goes beside it; by default the one
# scripts/build-windows-deps.sh built from Debian's curl sources. The
# licences of what the kit bundles (curl's, mingw-w64's run-time code) come
# from licenses/, which LICENSE names; curl's from the source tree the DLL
# was built from when it lies beside the DLL's prefix, as that script leaves it.
find_file(DRAVOK_CURL_DLL libcurl.dll PATH_SUFFIXES bin DOC "The libcurl.dll the kit bundles")
if(DRAVOK_CURL_DLL)
  install(FILES ${DRAVOK_CURL_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kit)
else()
  message(STATUS "DRAVOK: libcurl.dll not found (DRAVOK_CURL_DLL): the kit leaves it out")
endif()
get_filename_component(dravok_curl_dir "${DRAVOK_CURL_DLL}" DIRECTORY)
find_file(DRAVOK_CURL_LICENSE COPYING PATHS ${dravok_curl_dir}/../../src
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH DOC "curl's licence from the sources of DRAVOK_CURL_DLL")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT kit)
if(DRAVOK_CURL_LICENSE)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/licenses/ DESTINATION licenses COMPONENT kit
    PATTERN curl EXCLUDE)
  install(FILES ${DRAVOK_CURL_LICENSE} DESTINATION licenses/curl RENAME COPYING.txt COMPONENT kit)
else()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/licenses/ DESTINATION licenses COMPONENT kit)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README-windows.txt DESTINATION . COMPONENT kit)
