#!/usr/bin/env bash
# Sets up the machine, builds the project and runs what it can run today.
# The desktop application does not exist yet; until it does this runs the
# loopback test server: it serves the files of a folder (the first argument,
# or build/run/serve with a sample file) and receives uploads into a second
# one (the second argument, or build/run/uploads), printing a ticket link for
# each. Stop it with Ctrl-C. Only the test server and vantoro-xfer, the client
# that moves a file through a ticket link, are built.
set -euo pipefail
cd "$(dirname "$0")/.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs one step with its output kept aside; shown only when the step fails.
step() {
  local what=$1
  shift
  printf '%s... ' "$what"
  if "$@" >"$log" 2>&1; then
    echo done
  else
    echo failed
    cat "$log" >&2
    exit 1
  fi
}

step "Setting up the machine" bash scripts/setup.sh
step "Configuring the build" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "Building the test server and vantoro-xfer" \
  ninja -C build/release vantoro-testserver-program vantoro-xfer

serve=${1:-build/run/serve}
upload=${2:-build/run/uploads}
if [ -z "${1:-}" ] && [ ! -e "$serve/sample-8MiB.bin" ]; then
  mkdir -p "$serve"
  head -c 8388608 /dev/urandom >"$serve/sample-8MiB.bin"
fi
echo "Serving $serve, uploads go to $upload; vantoro-xfer is build/release/bench/vantoro-xfer."
rm -f "$log"
trap - EXIT
exec build/release/testserver/vantoro-testserver --serve "$serve" --uploads "$upload" --progress
