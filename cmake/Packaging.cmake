# Packages made by CPack from the install rules' components:
#  - Linux, a build for the /usr prefix: Debian packages libdravok1 (lib),
#    libdravok-dev (dev) and dravok-get (tool);
#  - Windows: the developer kit, one ZIP (cmake/WindowsKit.cmake installs
#    the parts only the kit has);
#  - otherwise a tarball of the installed tree.
set(CPACK_PACKAGE_NAME dravok)
set(CPACK_PACKAGE_VENDOR "DRAVOK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(DRAVOK_PACKAGE_CONTACT "DRAVOK maintainers <dravok@localhost>" CACHE STRING
  "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${DRAVOK_PACKAGE_CONTACT}")
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP helper library with a flat C interface over libcurl")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME dravok-${PROJECT_VERSION}-windows-x86)
  # One tree of the components a host developer needs (the debug file
  # stays out).
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL lib dev kit)
  if(TARGET dravok-get)
    list(APPEND CPACK_COMPONENTS_ALL tool)
  endif()
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL lib dev)
  if(TARGET dravok-get)
    list(APPEND CPACK_COMPONENTS_ALL tool)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(dravok_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  # dpkg-shlibdeps adds what the binaries link (libc, libstdc++); the shlibs
  # file lets other packages depend on this library the same way.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  # No package-wide summary: each package's description starts with a
  # synopsis line of its own.
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libdravok1)
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  # libcurl is loaded by file name at run time, so no linker sees it:
  # libcurl.so.4 comes from libcurl4.
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libcurl4")
  set(CPACK_COMPONENT_LIB_DESCRIPTION "HTTP helper library with a flat C interface
Fetch a URL into memory or a file, ask for a resource's size or headers,
post forms and bodies, and run downloads as tasks, in one stream or in up
to five ranges at once, with progress, stop and resume. libcurl is loaded
at run time.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdravok-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdravok1 (= ${dravok_deb_version})")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "HTTP helper library with a flat C interface - development files
The header, the pkg-config file and the CMake package for building
programs against libdravok.")

  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME dravok-get)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libdravok1 (= ${dravok_deb_version})")
  # dpkg-shlibdeps finds the tool's libdravok.so.1 in the build tree; the
  # dependency on it is the one above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
  set(CPACK_COMPONENT_TOOL_DESCRIPTION "Download tool built on libdravok
Downloads a URL in up to five ranges at once, with progress, Ctrl-C to stop
and -c to continue a partial file.")
  # Debian wants every package's licence as /usr/share/doc/<package>/copyright.
  if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    foreach(component IN LISTS CPACK_COMPONENTS_ALL)
      string(TOUPPER ${component} upper)
      install(FILES ${PROJECT_SOURCE_DIR}/LICENSE RENAME copyright COMPONENT ${component}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    endforeach()
  endif()
else()
  set(CPACK_GENERATOR TGZ)
endif()

include(CPack)
