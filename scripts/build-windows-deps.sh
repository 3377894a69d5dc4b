#!/usr/bin/env bash
# Builds what the Windows build and its tests need beside the cross compiler,
# into <work dir>/prefix, with the project's mingw toolchain file:
#  - GoogleTest from Debian's sources in /usr/src/googletest;
#  - the libcurl.dll that the tests load (and the headers the library is
#    compiled with): Debian's own curl source package, Schannel for TLS and
#    nothing else.
# Results stay in the build tree; a rerun finds them there and skips the work.
# Usage: build-windows-deps.sh <work dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$work/prefix
toolchain=$root/cmake/toolchains/windows-i686.cmake

if [ ! -f "$prefix/lib/libgtest_main.a" ]; then
  echo "== cross-building GoogleTest"
  cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF \
    -Dgtest_disable_pthreads=OFF >"$work/googletest.log" 2>&1 &&
    cmake --build "$work/googletest" -j "$(nproc)" >>"$work/googletest.log" 2>&1 &&
    cmake --install "$work/googletest" >/dev/null ||
    { tail -30 "$work/googletest.log"; exit 1; }
fi

if [ -f "$prefix/bin/libcurl.dll" ] && [ -f "$prefix/include/curl/curl.h" ]; then
  exit 0
fi

if [ ! -d "$work/src" ]; then
  echo "== fetching Debian's curl source package"
  rm -rf "$work/fetch" && mkdir -p "$work/fetch"
  # As root, apt drops to its _apt user to fetch; it must be able to write here.
  chmod 0777 "$work/fetch"
  (cd "$work/fetch" && apt-get source -qq --download-only curl >/dev/null &&
    dpkg-source -x --no-check ./*.dsc src >/dev/null)
  mv "$work/fetch/src" "$work/src"
fi

echo "== cross-building libcurl.dll"
cmake -S "$work/src" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=OFF \
  -DCMAKE_PREFIX_PATH=/nonexistent >"$work/configure.log" 2>&1 ||
  { tail -30 "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; exit 1; }
cmake --install "$work/build" >/dev/null
# CMake names the DLL after the library's soname; the loader looks for libcurl.dll.
if [ ! -f "$prefix/bin/libcurl.dll" ]; then
  dll=$(ls "$prefix"/bin/libcurl*.dll | head -1)
  cp "$dll" "$prefix/bin/libcurl.dll"
fi
echo "== libcurl.dll ready in $prefix/bin"
