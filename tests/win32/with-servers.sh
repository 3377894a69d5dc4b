#!/usr/bin/env bash
# Runs one Windows test program with loopback test servers of its own, as the
# Linux fixture gives every test process its own: a plain one and a TLS one,
# both the Linux server program. Their addresses reach the program in
# DRAVOK_TESTSERVER_URL and DRAVOK_TESTSERVER_TLS_URL. The servers end with
# this script.
# Usage: with-servers.sh SERVER CERT KEY COMMAND...   (COMMAND: wine prog.exe ...)
set -uo pipefail
server=$1 cert=$2 key=$3
shift 3
dir=$(mktemp -d "${TMPDIR:-/tmp}/dravok-servers.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

# Starts a server and sets $port. Its standard input is a pipe this script
# holds open: the server ends itself when that closes.
start() {
  local name=$1; shift
  local fd
  exec {fd}> >(exec "$server" "$@" >"$dir/$name.out" 2>"$dir/$name.err")
  pids+=("$!")
  port=""
  local i
  for i in $(seq 1 500); do
    [ -f "$dir/$name.out" ] && port=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$dir/$name.out")
    [ -n "$port" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.02
  done
  echo "with-servers: the $name test server printed no port:" >&2
  cat "$dir/$name.err" >&2 2>/dev/null
  exit 1
}

start plain
export DRAVOK_TESTSERVER_URL="http://127.0.0.1:$port"
start tls --tls "$cert" "$key"
export DRAVOK_TESTSERVER_TLS_URL="https://127.0.0.1:$port"

"$@"
