#!/usr/bin/env bash
# The file data path on an idle machine, beside its limit: one writer's
# 1 MiB writes into fresh tmpfs pages (dd), then `vantoro-bench-data` runs of
# 1 GiB in /dev/shm, alternating with a baseline build when one is given, at
# the usual depth of the sink's write queue and at others, one 4 GiB run for
# the peak memory, and a perf profile of the usual depth and of the deepest.
# Everything lands in OUT; summary.txt holds the figures.
#
#   bash bench/quiet_data.sh [BUILD_DIR (build/release)] [OUT (/tmp/vantoro-quiet-data)] [BASE_BUILD_DIR]
#
# RUNS (default 5) runs of each; DEPTHS (default "8 32 1024") the other
# write-queue depths in MiB (1024: bounded only by the sink's 264 buffers; "" runs none);
# ALSO (default none) options of one more run of this build in each round of
# the alternation, e.g. "--copy-and-report".
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-$here/build/release}" && pwd)
BASE=${3:-}
RUNS=${RUNS:-5}
DEPTHS=${DEPTHS-8 32 1024}
ALSO=${ALSO:-}
source "$here/bench/quiet_common.sh"
quiet_begin "${2:-/tmp/vantoro-quiet-data}" vantoro-quiet-data 'Model name|CPU\(s\)'

limit() {
    rm -f "$shm/dd"
    say "one writer into fresh tmpfs pages (dd 1 MiB writes): $(dd if=/dev/zero of="$shm/dd" bs=1M count=1024 2>&1 | tail -1)"
    rm -f "$shm/dd"
}
# One run: its rate, processor time and peak memory on one line.
run() {
    local name=$1
    shift
    local line
    line=$(/usr/bin/time -f "cpu %U user %S sys" "$@" --dir "$shm" 2>&1 | tr '\n' ' ')
    say "$name: $(echo "$line" | grep -oE 'both ends open after [0-9.]+ s|lanes done after [0-9.]+ s, both finishes took [0-9.]+ s|time [0-9.]+ s +rate [0-9.]+ GB/s +peak RSS [0-9]+ MiB +check [a-zA-Z]+|cpu [0-9.]+ user [0-9.]+ sys' | tr '\n' ' ')"
}

say ""
say "## limit"
limit
limit
say ""
say "## 1 GiB, 4 lanes, the usual sink depth$([ -n "$BASE" ] && echo ", alternating with $BASE")"
for r in $(seq "$RUNS"); do
    [ -n "$BASE" ] && run "base $r" "$BASE/bench/vantoro-bench-data" --size-mib 1024
    run "now $r" "$B/bench/vantoro-bench-data" --size-mib 1024
    # shellcheck disable=SC2086 # ALSO holds several options
    [ -n "$ALSO" ] && run "now $ALSO $r" "$B/bench/vantoro-bench-data" --size-mib 1024 $ALSO
done
limit
say ""
say "## other write-queue depths"
for r in $(seq "$RUNS"); do
    for d in $DEPTHS; do
        run "$d MiB queue $r" "$B/bench/vantoro-bench-data" --size-mib 1024 --write-queue-mib "$d"
    done
done
say ""
say "## peak memory, 4 GiB"
run "4 GiB" "$B/bench/vantoro-bench-data" --size-mib 4096
say ""
say "## profiles (perf record -F 499 -g)"
profile() {
    local name=$1
    shift
    perf record -F 499 -g -o "$OUT/$name.perf" -- "$@" --dir "$shm" >"$OUT/$name.out" 2>&1
    # perf's complaints are kept: a report that comes out empty says why.
    report() {
        perf report -i "$OUT/$name.perf" --no-children --stdio -g none "$@" 2>>"$OUT/$name.report.err"
    }
    # Table rows only: perf's own remarks start with '#' and may hold a '%'.
    rows() { grep -v '^#' | grep '%' | head -"$1"; }
    report --sort comm | rows 12 >"$OUT/$name.threads.txt"
    if [ ! -s "$OUT/$name.threads.txt" ]; then
        # A record perf did not close properly is read only when forced.
        report -f --sort comm | rows 12 >"$OUT/$name.threads.txt"
    fi
    report -f --sort sym | rows 30 >"$OUT/$name.symbols.txt"
    say "### $name: $(grep -E 'rate' "$OUT/$name.out")"
    if [ ! -s "$OUT/$name.threads.txt" ]; then
        say "perf report printed no table:"
        tail -5 "$OUT/$name.report.err" "$OUT/$name.out" | tee -a "$OUT/summary.txt"
        return
    fi
    say "threads:"
    tee -a "$OUT/summary.txt" <"$OUT/$name.threads.txt"
    say "functions:"
    head -20 "$OUT/$name.symbols.txt" | tee -a "$OUT/summary.txt"
}
profile data-usual "$B/bench/vantoro-bench-data" --size-mib 1024
profile data-1024 "$B/bench/vantoro-bench-data" --size-mib 1024 --write-queue-mib 1024
say ""
say "# done $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
