#!/usr/bin/env bash
# Runs one Windows test program with loopback test servers of its own, as the
# Linux fixture gives every test process its own: a plain one and a TLS one,
# both the Linux server program. Their addresses reach the program in
# DRAVOK_TESTSERVER_URL and DRAVOK_TESTSERVER_TLS_URL. The servers end with
# this script. With DRAVOK_WITH_NGINX=1 it also starts nginx, a real range
# server, on a folder of its own: DRAVOK_NGINX_URL, DRAVOK_NGINX_ROOT (where
# the test puts files) and DRAVOK_NGINX_LOG (lines "METHOD STATUS RANGE") tell
# the program; the paths are Linux paths (wine's Z: drive).
# Usage: with-servers.sh SERVER CERT KEY COMMAND...   (COMMAND: wine prog.exe ...)
set -uo pipefail
server=$1 cert=$2 key=$3
shift 3
dir=$(mktemp -d "${TMPDIR:-/tmp}/dravok-servers.XXXXXX")
pids=()
nginx_fd="" nginx_watch=""
stop_nginx() {
  [ -n "$nginx_fd" ] || return 0
  exec {nginx_fd}>&-
  wait "$nginx_watch" 2>/dev/null
  nginx_fd="" nginx_watch=""
}
cleanup() {
  stop_nginx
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

# Whether the server on port $1 is this script's nginx: it alone knows the
# location named by token $2 (unlogged, so the tests' access log stays theirs).
# A port another server already holds keeps nginx from starting, and that
# server would otherwise answer the tests.
nginx_is_ours() {
  ( exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf 'GET /.with-servers-%s HTTP/1.0\r\n\r\n' "$2" >&3
    IFS= read -r -t 5 line <&3 || exit 1
    [[ $line == "HTTP/1."?" 204"* ]] ) 2>/dev/null
}

# nginx on a free port. A watcher kills it when the pipe it reads closes:
# at this script's end, however the script ends.
start_nginx() {
  local d=$dir/nginx conf=$dir/nginx/nginx.conf attempt i kind fd token
  mkdir -p "$d/root"
  for attempt in 1 2 3 4 5; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    token=$RANDOM$RANDOM$RANDOM
    {
      [ "$(id -u)" = 0 ] && echo "user root;"   # workers would drop to another user
      echo "daemon off; master_process off; worker_processes 1;"
      echo "pid $d/nginx.pid; error_log $d/error.log warn;"
      echo "events { worker_connections 256; }"
      echo "http {"
      echo "  log_format ranges '\$request_method \$status \$http_range';"
      echo "  access_log $d/access.log ranges;"
      for kind in client_body proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $d/$kind;"; done
      echo "  default_type application/octet-stream;"
      # The rate-limited folders of the resume tests (tests/api/resume_test.cpp).
      echo "  server { listen 127.0.0.1:$port; root $d/root; location / { }"
      echo "    location /slow/ { limit_rate 100k; } location /fast/ { limit_rate 400k; }"
      echo "    location = /.with-servers-$token { access_log off; return 204; } }"
      echo "}"
    } >"$conf"
    exec {fd}> >(/usr/sbin/nginx -p "$d" -c "$conf" -e "$d/error.log" </dev/null >"$d/out" 2>&1 &
                 n=$!; cat >/dev/null; kill -9 "$n" 2>/dev/null; wait "$n" 2>/dev/null)
    nginx_fd=$fd nginx_watch=$!
    for i in $(seq 1 250); do
      if nginx_is_ours "$port" "$token"; then
        export DRAVOK_NGINX_URL="http://127.0.0.1:$port" DRAVOK_NGINX_ROOT="$d/root" \
          DRAVOK_NGINX_LOG="$d/access.log"
        return 0
      fi
      sleep 0.02
    done
    stop_nginx
  done
  echo "with-servers: nginx did not start:" >&2
  cat "$d/error.log" >&2 2>/dev/null
  exit 1
}

start plain
export DRAVOK_TESTSERVER_URL="http://127.0.0.1:$port"
start tls --tls "$cert" "$key"
export DRAVOK_TESTSERVER_TLS_URL="https://127.0.0.1:$port"
[ "${DRAVOK_WITH_NGINX:-}" != 1 ] || start_nginx

"$@"
