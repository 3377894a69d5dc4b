#!/usr/bin/env bash
# Runs one example against the loopback test server that with-servers.sh
# started: every @SERVER@ in the arguments becomes its address.
# Usage: run_example.sh COMMAND ARGS...
set -euo pipefail
args=()
for a in "$@"; do args+=("${a//@SERVER@/$DRAVOK_TESTSERVER_URL}"); done
exec "${args[@]}"
