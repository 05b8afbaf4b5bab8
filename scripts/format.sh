#!/usr/bin/env bash
# Formats the C++ sources with the clang-format that setup installs (one
# version, so every machine formats alike), or with --check lists the files
# whose formatting differs and fails.
#
# Usage: scripts/format.sh [--check] [SOURCE_DIR]   (default: this repository)
set -euo pipefail

check=0
if [ "${1-}" = --check ]; then check=1; shift; fi
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
tool=clang-format-19

if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format: $tool is not installed; bash scripts/setup.sh installs it" >&2
  exit 2
fi

# Build trees and the page's packages hold no sources of ours.
mapfile -d '' files < <(find "$root" \( -name build -o -name node_modules -o -name .git \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z)
if [ "${#files[@]}" -eq 0 ]; then
  echo "format: no sources under $root" >&2
  exit 2
fi

if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$tool" -i --style=file
  exit 0
fi

# The tool checks fifty files per run and names each file it would change;
# one run per file took over a minute on two cores, most of it starting up.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 50 -P "$(nproc)" "$tool" --style=file --dry-run --Werror 2>&1) && status=0 || status=$?
differ=$(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$differ" ]; then
  echo "format: these files differ from $tool's formatting (bash scripts/format.sh fixes them):" >&2
  echo "$differ" | sed "s|^$root/||" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "format: $tool failed:" >&2
  echo "$report" >&2
  exit 2
fi
echo "format: ${#files[@]} files as $tool formats them"
