# Run by the install (src/CMakeLists.txt): writes DRAVOK_PC_OUTPUT from
# DRAVOK_PC_TEMPLATE with the install's prefix and folders, absolute and
# normalised. The folder settings are CMAKE_INSTALL_LIBDIR and
# CMAKE_INSTALL_INCLUDEDIR as configured: relative to the prefix, or
# absolute.
function(dravok_pc_dir setting out)
  if(IS_ABSOLUTE "${setting}")
    set(path "${setting}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${setting}")
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
dravok_pc_dir("${CMAKE_INSTALL_PREFIX}" DRAVOK_PC_PREFIX)
dravok_pc_dir("${DRAVOK_PC_LIBDIR_SETTING}" DRAVOK_PC_LIBDIR)
dravok_pc_dir("${DRAVOK_PC_INCLUDEDIR_SETTING}" DRAVOK_PC_INCLUDEDIR)
configure_file("${DRAVOK_PC_TEMPLATE}" "${DRAVOK_PC_OUTPUT}" @ONLY)
