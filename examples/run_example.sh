#!/usr/bin/env bash
# Runs examples against the loopback test server that with-servers.sh
# started: every @SERVER@ in the arguments becomes its address. --then
# separates commands that run one after another against the same server;
# the exit status is the last one's.
# Usage: run_example.sh COMMAND ARGS... [--then COMMAND ARGS...]...
set -uo pipefail
run() {
  local args=() a
  for a in "$@"; do args+=("${a//@SERVER@/$DRAVOK_TESTSERVER_URL}"); done
  "${args[@]}"
}
command=()
for a in "$@"; do
  if [ "$a" = "--then" ]; then
    run "${command[@]}"
    command=()
  else
    command+=("$a")
  fi
done
run "${command[@]}"
