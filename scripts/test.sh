#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a 32-bit
# x86 Linux build against the i386 libcurl.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
suite() {
  local name=$1; shift
  echo "== suite: $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  ctest --test-dir "build/$name" -j "$jobs" --timeout 300 --output-on-failure
}

suite release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  suite asan -DDRAVOK_SANITIZE=address,undefined
# Everything again with -m32, the test server included.
suite i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-i386.cmake"
