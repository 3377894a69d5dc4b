#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a Release
# build (what users build by default; its tests include the Python
# package's pytest suites), an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build of the tests that run threads (the download tasks), a
# 32-bit x86 Linux build against the i386 libcurl, libFuzzer runs over the
# parsers and conversions, and the 32-bit Windows DLL with its tests run
# under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# With names (format release asan tsan fuzz i386 windows) only those suites run; CI runs all.
selected=("$@")
wanted() {
  [ ${#selected[@]} -eq 0 ] && return 0
  local s
  for s in "${selected[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}
# Most tests wait on sockets, not the CPU: run at least four at once.
test_jobs=$(( jobs > 4 ? jobs : 4 ))
# CTEST_SELECT, when set, is a ctest -R pattern limiting the suite's tests;
# BUILD_TYPE the configuration (RelWithDebInfo unless set). Warnings are
# errors in every suite.
suite() {
  local name=$1; shift
  wanted "$name" || return 0
  echo "== suite: $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DDRAVOK_WERROR=ON \
    "$@" >/dev/null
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

# The release suite builds what users build by default with -O3 (Release),
# whose warnings -O2 does not show.
BUILD_TYPE=Release suite release
# intercept_tls_get_addr=0: GCC 12's leak checker follows the dynamic TLS of
# modules that CURL_Free's unload of libcurl took away, and crashes there at
# the process's exit.
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  suite asan -DDRAVOK_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 CTEST_SELECT='^(Download|Probe|SingleStream|Segmented|TargetOwnership|CallOutcome|RunOutcome|StateQuery|Adaptive)' \
  suite tsan -DDRAVOK_SANITIZE=thread
# libFuzzer (clang, fuzz/) over the text conversions, the trace formatter,
# the redaction and the segment callbacks, with ASan and UBSan: each target
# for DRAVOK_FUZZ_SECONDS (default 60) from its committed corpus, as many at
# once as there are cores. New inputs go to build/fuzz/work, never into the
# committed corpus; a failing input is kept there and its log shown.
fuzz_suite() {
  wanted fuzz || return 0
  echo "== suite: fuzz"
  cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVOK_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build/fuzz -j "$jobs"
  local seconds=${DRAVOK_FUZZ_SECONDS:-60} failed=0 running=0 t work
  local targets=()
  for t in fuzz/corpus/*/; do targets+=("$(basename "$t")"); done
  for t in "${targets[@]}"; do
    work=build/fuzz/work/$t
    mkdir -p "$work/corpus" "$work/artifacts"
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    echo "   fuzz_$t for ${seconds}s"
    ( rc=0
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 || rc=$?
      echo "$rc" >"$work/rc" ) &
    running=$((running + 1))
  done
  wait
  for t in "${targets[@]}"; do
    work=build/fuzz/work/$t
    if [ "$(cat "$work/rc")" != 0 ]; then
      echo "fuzz_$t FAILED (input kept in $work/artifacts):"; tail -n 40 "$work/log"; failed=1
    else
      echo "   fuzz_$t: $(grep -E '^Done [0-9]+ runs' "$work/log" || echo 'done')"
    fi
  done
  return "$failed"
}
fuzz_suite

# Everything again with -m32, the test server included; installed into a
# multiarch library folder, which the installed tool's run path must reach.
suite i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-i386.cmake" \
  -DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu

# Windows i686: cross-built with mingw-w64, run under wine against a
# libcurl.dll built from Debian's curl sources; each test program gets
# loopback servers of its own, the release build's server program started on
# the Linux side (tests/win32/with-servers.sh).
windows_suite() {
  wanted windows || return 0
  bash scripts/build-windows-deps.sh build/windows-deps
  local deps=$PWD/build/windows-deps/prefix
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DDRAVOK_WERROR=ON >/dev/null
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
    -DDRAVOK_BUILD_TOOLS=ON
}
windows_suite
