#!/usr/bin/env bash
# Sets up the machine, builds Vantoro Desktop and starts its window; the
# arguments go to the program as they are (a vantoro:// link opens as an
# offer). It needs a graphical session.
#
# With --try [FOLDER] it first starts the loopback test server over FOLDER (or
# build/run/serve with a sample file), trusts that server's certificate
# authority for this run only, and opens the server's first download link in
# the window, so a transfer can be tried at once. The server's other links
# (an upload, a folder upload, a drop box) are printed to paste into the
# window. The server stops when the window closes.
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

# The build, with its progress drawn again on one line: a first build takes
# long (see the README), and a silent line looks stuck. Its output is kept
# aside as a step's is.
build() {
  local what=$1 line status
  shift
  printf '%s... ' "$what"
  set +e
  NINJA_STATUS='[%f/%t] ' "$@" 2>&1 | tee "$log" | while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
      printf '\r%s... %s of %s steps (%s %%)' "$what" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" \
        "$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))"
    fi
  done
  status=${PIPESTATUS[0]}
  set -e
  # Over the progress, wide enough to cover it.
  printf '\r%s... %-*s\r%s... ' "$what" 40 "" "$what"
  if [ "$status" -eq 0 ]; then
    echo done
  else
    echo failed
    cat "$log" >&2
    exit 1
  fi
}

step "Setting up the machine" bash scripts/setup.sh
step "Configuring the build" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
build "Building Vantoro Desktop and the test server" \
  ninja -C build/release vantoro-desktop-app vantoro-testserver-program
rm -f "$log"
trap - EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Vantoro Desktop opens a window: run this in a graphical session (DISPLAY is not set)." >&2
  exit 1
fi
app=build/release/vantoro-desktop/vantoro-desktop
if [ "${1:-}" != "--try" ]; then
  exec "$app" "$@"
fi

serve=${2:-build/run/serve}
run=build/run
mkdir -p "$run/uploads" "$run/downloads" "$run/portal"
if [ -z "${2:-}" ] && [ ! -e "$serve/sample-8MiB.bin" ]; then
  mkdir -p "$serve"
  head -c 8388608 /dev/urandom >"$serve/sample-8MiB.bin"
fi
out="$run/testserver.out"
build/release/testserver/vantoro-testserver --serve "$serve" --uploads "$run/uploads" \
  --downloads "$run/downloads" --portal "$run/portal" >"$out" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  if grep -q '^ready$' "$out" || ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q '^ready$' "$out"; then
  echo "The test server did not start:" >&2
  cat "$out" >&2
  exit 1
fi
authority=$(awk '$1 == "https" { print $3; exit }' "$out")
first=$(awk '$1 == "ticket" && $2 == "download" { print $3; exit }' "$out")
echo "The test server serves $serve; uploads arrive in $run/uploads, drop-box sends in $run/portal."
echo "Links to paste into the window:"
awk '$1 == "ticket" { print "  " $2 " " $4 ": " $3 } $1 == "portal" { print "  drop box: " $2 }' "$out"
SSL_CERT_FILE="$authority" "$app" "$first"
