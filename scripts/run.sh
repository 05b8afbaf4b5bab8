#!/usr/bin/env bash
# Sets up the machine, builds the project and runs what it can run today.
# The desktop application does not exist yet; until it does this runs the
# loopback test server: it serves the files of a folder (the first argument,
# or a scratch folder with a sample file) and receives uploads into a second
# one, printing a ticket link for each. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/release
if [ -x build/release/testserver/vantoro-testserver ]; then
  scratch=$(mktemp -d)
  serve=${1:-$scratch/serve}
  upload=${2:-$scratch/uploads}
  if [ -z "${1:-}" ]; then
    mkdir -p "$serve"
    head -c 8388608 /dev/urandom > "$serve/sample-8MiB.bin"
  fi
  exec build/release/testserver/vantoro-testserver --serve "$serve" --uploads "$upload" --progress
fi
echo "Built. No runnable program exists yet: the libraries and their tests are all there is so far."
echo "Run the tests with: bash scripts/test.sh"
