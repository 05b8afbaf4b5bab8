#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 and libFuzzer (address and undefined
# behaviour sanitizers on) in build/fuzz, then runs each one, seeded with its
# committed corpus under fuzz/corpus/<name>/. A crash fails the script and
# leaves the input that caused it in build/fuzz/.
#
#   scripts/fuzz.sh            each target for FUZZ_SECONDS (default 60) seconds
#   scripts/fuzz.sh --brief    each target for a few seconds (CI)
#   scripts/fuzz.sh --build-only   builds them and stops
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
if [ "${1:-}" = "--brief" ]; then seconds=5; fi

dir=build/fuzz
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
mkdir -p "$dir"
echo "== fuzz build"
cmake -S . -B "$dir" -G Ninja -DVANTORO_FUZZ=ON -DVANTORO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" > "$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }

targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  targets+=("$name")
done
exes=()
for name in "${targets[@]}"; do exes+=("vantoro-fuzz-${name//_/-}"); done
ninja -C "$dir" -j "$(nproc)" "${exes[@]}"
if [ "${1:-}" = "--build-only" ]; then exit 0; fi

root=$PWD
for name in "${targets[@]}"; do
  exe="$root/$dir/fuzz/vantoro-fuzz-${name//_/-}"
  work="$root/$dir/corpus/$name"
  log="$root/$dir/fuzz-$name.log"
  mkdir -p "$work"
  echo "== fuzz $name for ${seconds}s"
  # Crash inputs are written into the working folder, build/fuzz.
  if ! (cd "$dir" && UBSAN_OPTIONS=print_stacktrace=1 "$exe" -max_total_time="$seconds" \
          -timeout=10 -rss_limit_mb=2048 "$work" "$root/fuzz/corpus/$name" > "$log" 2>&1); then
    cat "$log"
    echo "fuzz: $name failed" >&2
    exit 1
  fi
  grep -E "^Done|DONE" "$log" | tail -n 1 || true
done
