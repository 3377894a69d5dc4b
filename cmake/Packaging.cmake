# Packages made by CPack from the install rules' components:
#  - Linux, a build for the /usr prefix: Debian packages libdravok1 (lib),
#    libdravok-dev (dev), dravok-get (tool) and python3-dravok (python);
#  - Windows: the developer kit, one ZIP (cmake/WindowsKit.cmake installs
#    the parts only the kit has);
#  - otherwise a tarball of the installed tree.
# The weekday and date of YEAR-MONTH-DAY as a Debian changelog writes it
# (Zeller's congruence for the weekday).
function(dravok_rfc2822_date year month day out)
  math(EXPR m "${month}")
  math(EXPR d "${day}")
  set(y ${year})
  if(m LESS 3)
    math(EXPR m "${m} + 12")
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR w "(${d} + (13 * (${m} + 1)) / 5 + ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400) % 7")
  set(days Sat Sun Mon Tue Wed Thu Fri)
  list(GET days ${w} weekday)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR mi "${month} - 1")
  list(GET months ${mi} mname)
  set(${out} "${weekday}, ${day} ${mname} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_NAME dravok)
set(CPACK_PACKAGE_VENDOR "DRAVOK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds the Debian packages names themselves; cpack refuses a
# missing or placeholder address (cmake/CPackProjectConfig.cmake.in).
set(DRAVOK_PACKAGE_CONTACT "" CACHE STRING
  "Maintainer named in the Debian packages, as 'Name <address>'")
set(CPACK_PACKAGE_CONTACT "${DRAVOK_PACKAGE_CONTACT}")
set(CPACK_VERBATIM_VARIABLES ON)
# Checks made when cpack runs, for the generator it runs.
# (configure_file for the settings, file(GENERATE) for the library's path.)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake.genex @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
  INPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake.genex)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)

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
  get_property(dravok_python_component GLOBAL PROPERTY DRAVOK_PYTHON_COMPONENT)
  if(dravok_python_component)
    list(APPEND CPACK_COMPONENTS_ALL python)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(dravok_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  # Stripped binaries; a Release build has no debug information to keep.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # dpkg-shlibdeps adds what the tool links (libc). The library's own
  # dependencies are computed by cpack's project config file, and its
  # control files (shlibs, symbols, the ldconfig trigger) are ours: CPack's
  # shlibs generation would add postinst and postrm scripts that call
  # ldconfig, which the trigger replaces.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  set(dravok_deb_control ${PROJECT_BINARY_DIR}/debian/libdravok1)
  # Every export with the version it appeared in, so that a host's
  # dependency names the release that has what it uses.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libdravok1.symbols
    ${dravok_deb_control}/symbols COPYONLY)
  file(WRITE ${dravok_deb_control}/shlibs
    "libdravok ${PROJECT_VERSION_MAJOR} libdravok1 (>= ${PROJECT_VERSION})\n")
  file(WRITE ${dravok_deb_control}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${dravok_deb_control}/shlibs ${dravok_deb_control}/symbols ${dravok_deb_control}/triggers)

  # No package-wide summary: each package's description starts with a
  # synopsis line of its own.
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libdravok1)
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  # libcurl is loaded by file name at run time, so no linker sees it:
  # libcurl.so.4 comes from libcurl4.
  # (The project config file appends what the library links.)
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
  # The Python package: pure Python for every architecture, over the
  # library of the same release (found by the loader's search). Its byte
  # code is made at installation and removed before removal, by Debian's
  # py3compile and py3clean, as dh_python3's scripts do.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-dravok)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libdravok1 (>= ${PROJECT_VERSION})")
  set(dravok_python_control ${PROJECT_BINARY_DIR}/debian/python3-dravok-control)
  foreach(script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-dravok.${script}
      ${dravok_python_control}/${script} COPYONLY)
    list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${dravok_python_control}/${script})
  endforeach()
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "HTTP helper library with a flat C interface - Python 3 package
The dravok package for Python 3, over libdravok through ctypes: pages,
files, size and header queries, posts, and downloads in up to five ranges
at once with progress and stop; failures raise exceptions that carry the
library's reason, libcurl's code and the HTTP status.")
  # Debian wants every package's licence as /usr/share/doc/<package>/copyright
  # and its Debian changelog beside it, compressed (gzip -9n: no time stamp).
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" dated "${DRAVOK_RELEASE_DATE}")
  dravok_rfc2822_date(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} dravok_release_date)
  find_program(DRAVOK_GZIP gzip REQUIRED)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE RENAME copyright COMPONENT ${component}
      DESTINATION ${docdir})
    file(WRITE ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian
      "${package} (${dravok_deb_version}) unstable; urgency=medium\n\n"
      "  * Release ${PROJECT_VERSION}; CHANGELOG.md in the sources lists its changes.\n\n"
      " -- ${DRAVOK_PACKAGE_CONTACT}  ${dravok_release_date}\n")
    # These packages are made by whoever builds the sources, not uploaded
    # to Debian: their first version closes no bug (no ITP) there.
    file(WRITE ${PROJECT_BINARY_DIR}/debian/${package}/lintian-overrides
      "# Built from the sources with CPack, not uploaded to Debian: no ITP bug to close.\n"
      "${package}: initial-upload-closes-no-bugs\n")
    install(FILES ${PROJECT_BINARY_DIR}/debian/${package}/lintian-overrides RENAME ${package}
      COMPONENT ${component} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
    execute_process(COMMAND ${DRAVOK_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian
      COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz COMPONENT ${component}
      DESTINATION ${docdir})
  endforeach()
else()
  set(CPACK_GENERATOR TGZ)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT lib)
endif()

include(CPack)
