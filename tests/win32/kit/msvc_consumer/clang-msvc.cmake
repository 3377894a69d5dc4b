# clang for i686-pc-windows-msvc, linking with lld-link: an MSVC-style
# toolchain without the Windows SDK, whose system libraries the test host
# does not use (CMake's checks build static libraries only, which link
# nothing).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "")
