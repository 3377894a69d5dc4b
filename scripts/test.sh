#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build of the tests that run threads (the download tasks), a
# 32-bit x86 Linux build against the i386 libcurl, and the 32-bit Windows DLL
# with its tests run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# With names (format release asan tsan i386 windows) only those suites run; CI runs all.
selected=("$@")
wanted() {
  [ ${#selected[@]} -eq 0 ] && return 0
  local s
  for s in "${selected[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}
# Most tests wait on sockets, not the CPU: run at least four at once.
test_jobs=$(( jobs > 4 ? jobs : 4 ))
# CTEST_SELECT, when set, is a ctest -R pattern limiting the suite's tests.
suite() {
  local name=$1; shift
  wanted "$name" || return 0
  echo "== suite: $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  local select=()
  [ -z "${CTEST_SELECT:-}" ] || select=(-R "$CTEST_SELECT")
  ctest --test-dir "build/$name" -j "$test_jobs" --timeout 300 --output-on-failure "${select[@]}"
}

# The sources stay as .clang-format lays them out.
if wanted release || wanted format; then
  echo "== check: clang-format"
  git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
fi

suite release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  suite asan -DDRAVOK_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 CTEST_SELECT='^(Download|Probe|SingleStream|Segmented)' \
  suite tsan -DDRAVOK_SANITIZE=thread
# Everything again with -m32, the test server included.
suite i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-i386.cmake"

# Windows i686: cross-built with mingw-w64, run under wine against a
# libcurl.dll built from Debian's curl sources; each test program gets
# loopback servers of its own, the release build's server program started on
# the Linux side (tests/win32/with-servers.sh).
windows_suite() {
  wanted windows || return 0
  bash scripts/build-windows-deps.sh build/windows-deps
  local deps=$PWD/build/windows-deps/prefix
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/release -j "$jobs" --target dravok-testserver dravok-sample dravok_test_certificate >/dev/null

  # A prefix of our own, and one persistent wineserver primed before ctest:
  # otherwise the first programs set the prefix up under ctest's pipes, and
  # stall there.
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/dravok-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
  wineserver -p
  wine wineboot --init </dev/null >/dev/null 2>&1

  suite windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/windows-i686.cmake" \
    -DDRAVOK_WINDOWS_DEPS="$deps" -DDRAVOK_TEST_CURL_DLL="$deps/bin/libcurl.dll" \
    -DDRAVOK_TESTSERVER_PROGRAM="$PWD/build/release/tests/server/dravok-testserver" \
    -DDRAVOK_BUILD_TOOLS=OFF
}
windows_suite
