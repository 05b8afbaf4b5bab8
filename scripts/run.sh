#!/usr/bin/env bash
# Sets up the machine, builds the project and runs what it can run today.
# The desktop application does not exist yet; until it does this runs the
# loopback test server over a folder, once that server exists.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/release
if [ -x build/release/testserver/vantoro-testserver ]; then
  serve=${1:-$PWD}
  upload=${2:-$(mktemp -d)}
  exec build/release/testserver/vantoro-testserver "$serve" "$upload"
fi
echo "Built. No runnable program exists yet: the libraries and their tests are all there is so far."
echo "Run the tests with: bash scripts/test.sh"
