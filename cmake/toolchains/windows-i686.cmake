# 32-bit x86 Windows with Debian's mingw-w64 cross compiler, posix thread
# flavour (the tests use the standard thread library). Programs built here
# run under wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest runs them as usual.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Whatever the toolchain's default, 64-bit atomics need cmpxchg8b (i686 on).
set(CMAKE_C_FLAGS_INIT "-march=i686")
set(CMAKE_CXX_FLAGS_INIT "-march=i686")
# Every program and the DLL carry the compiler's run-time libraries inside,
# so that they import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Libraries and packages come from the mingw sysroot and from the prefix in
# DRAVOK_WINDOWS_DEPS (GoogleTest and libcurl built for Windows by
# scripts/build-windows-deps.sh), never from the Linux host.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVOK_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${DRAVOK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(DRAVOK_WINE wine)
if(DRAVOK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVOK_WINE})
endif()
