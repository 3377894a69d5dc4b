#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build of the tests that run threads (the download tasks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait on sockets, not the CPU: run at least four at once.
test_jobs=$(( jobs > 4 ? jobs : 4 ))
# CTEST_SELECT, when set, is a ctest -R pattern limiting the suite's tests.
suite() {
  local name=$1; shift
  echo "== suite: $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  local select=()
  [ -z "${CTEST_SELECT:-}" ] || select=(-R "$CTEST_SELECT")
  ctest --test-dir "build/$name" -j "$test_jobs" --timeout 300 --output-on-failure "${select[@]}"
}

suite release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  suite asan -DDRAVOK_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 CTEST_SELECT='^(Download|Probe|SingleStream|Segmented)' \
  suite tsan -DDRAVOK_SANITIZE=thread
