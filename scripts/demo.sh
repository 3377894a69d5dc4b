#!/usr/bin/env bash
# The main job: builds the library and its download tool, starts the project's own loopback
# server with a generated sample of a few hundred MiB served with ranges and a rate limit per
# connection, downloads it in 5 ranges with dravok-get, and checks it against the sample.
#
#   DEMO_MIB=300      size of the sample
#   DEMO_KIB_S=4000   rate limit of each connection, in KiB/s (5 ranges: five times that)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${DEMO_MIB:-300}
kib_s=${DEMO_KIB_S:-4000}

echo "== installing what is missing"
bash scripts/install-deps.sh --base

echo "== building (build/release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target dravok-get dravok-testserver dravok-sample >/dev/null
bin=build/release

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

size=$((mib * 1024 * 1024))
echo "== generating a sample of $mib MiB"
"$bin/tests/server/dravok-sample" "$size" "$work/sample.bin"
want=$(sha256sum "$work/sample.bin" | cut -d' ' -f1)
echo "   sha256 $want"

echo "== starting the loopback server"
# The server serves until its standard input closes: the fifo is held open by this script.
mkfifo "$work/server.in"
"$bin/tests/server/dravok-testserver" <"$work/server.in" >"$work/server.out" &
server_pid=$!
exec 3>"$work/server.in"
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }
echo "   listening on 127.0.0.1:$port"

# The server sends the sample in 64 KiB pieces with a pause between them: the rate limit of
# each connection, so five ranges are five times as fast as one.
gap_ms=$(( (64 * 1000 + kib_s - 1) / kib_s ))
url="http://127.0.0.1:$port/r/sample.bin?size=$size&ranges=1&chunk=65536&gap_ms=$gap_ms"
echo "== downloading with 5 ranges, each limited to about $kib_s KiB/s"
echo "   dravok-get -j 5 -o $work/download.bin '$url'"
"$bin/tools/dravok-get/dravok-get" -j 5 -o "$work/download.bin" "$url"

echo "== checking the download against the sample"
got=$(sha256sum "$work/download.bin" | cut -d' ' -f1)
echo "   sha256 $got"
if [ "$got" != "$want" ]; then
  echo "== MISMATCH: the download differs from the sample" >&2
  exit 1
fi
echo "   identical"

echo "== stopping the server"
exec 3>&-
wait "$server_pid" 2>/dev/null || true
server_pid=""
echo "== done"
