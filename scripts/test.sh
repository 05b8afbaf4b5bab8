#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the format check,
# the normal build, clang-tidy over the program's code, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and a short run of each fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
status=0

build_suite() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2; shift 2
  echo "== $name build"
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  ninja -C "$dir" -j "$jobs"
}

# Tests labelled release-only (browser, window and long end-to-end tests) run in
# the release build alone.
test_suite() {  # name, build dir
  local name=$1 dir=$2
  local skip=()
  if [ "$name" = sanitize ]; then skip=(-LE release-only); fi
  echo "== $name tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${skip[@]}"
}

# The test suites spend much of their time waiting on sockets, timers and the
# browser. A step that needs no test runs beside them at a low priority, so it
# takes only what the tests leave idle, and its output follows theirs.
beside_start() {  # log file, command...
  local log=$1; shift
  nice -n 10 "$@" > "$log" 2>&1 &
  beside_pid=$!
}
beside_end() {  # log file
  local rc=0
  wait "$beside_pid" || rc=$?
  cat "$1"
  return $rc
}

# Line tables are all that failing tests and sanitizer reports need (file and
# line in every frame); full debug information makes these builds about 1.6
# times slower to compile, which counts most on a machine with two cores.
lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# The sanitizers find the same faults at -O1, and their build (the longest step)
# compiles each file in about 60 % of the time it takes at -O2.
sanitize_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

# Every C++ source as the pinned clang-format writes it.
echo "== format check"
bash scripts/format.sh --check || status=1

mkdir -p build
if build_suite release build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"; then
  # The program's own code as clang-tidy reads it, with the release build's
  # flags, beside the release tests.
  beside_start build/tidy.log python3 scripts/tidy.py build/release
  test_suite release build/release || status=1
  echo "== tidy"
  beside_end build/tidy.log || status=1
else
  status=1
fi
if build_suite sanitize build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitize_flags[@]}" -DVANTORO_SANITIZE=ON -DVANTORO_BENCH=OFF; then
  # The fuzz targets build with clang, into a tree of their own, beside the
  # sanitizer tests; they run for a few seconds each once those are done.
  beside_start build/fuzz-build.log bash scripts/fuzz.sh --build-only
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    test_suite sanitize build/sanitize || status=1
  beside_end build/fuzz-build.log || status=1
else
  status=1
fi
bash scripts/fuzz.sh --brief || status=1
exit $status
