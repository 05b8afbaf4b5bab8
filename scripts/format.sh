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

# Each file is compared with what the tool makes of it; the names that differ
# are printed, relative to the root.
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c \
  '"$0" --style=file "$1" | cmp -s - "$1" || echo "$1"' "$tool" | sort)
if [ -n "$differ" ]; then
  echo "format: these files differ from $tool's formatting (bash scripts/format.sh fixes them):" >&2
  echo "$differ" | sed "s|^$root/||" >&2
  exit 1
fi
echo "format: ${#files[@]} files as $tool formats them"
