#!/usr/bin/env bash
# The main job on an embedded default: builds the library and its tool,
# starts the project's own loopback server, and fetches a page from it.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== installing what is missing"
bash scripts/install-deps.sh
echo "== building"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target dravok-get dravok-testserver >/dev/null

echo "== starting the loopback server"
coproc SERVER { exec build/release/tests/server/dravok-testserver; }
read -r _ port <&"${SERVER[0]}"
trap 'kill "$SERVER_PID" 2>/dev/null || true' EXIT
echo "   listening on 127.0.0.1:$port"

url="http://127.0.0.1:$port/r/hello?body=Hello%20from%20DRAVOK%0A"
echo "== fetching $url"
build/release/tools/dravok-get/dravok-get --page "$url"
echo "== done"
