#!/usr/bin/env bash
# Folder downloads over UDP from the test server, one after another, with
# busy loops keeping the cores loaded: a run that has not ended within its
# time limit stopped moving. Prints one line per run and a summary.
#
#   bench/folder_stall.sh [RUNS] [BUSY_LOOPS] [OUT_FILE]
#
# RUNS (50) downloads of a folder of 100 files of 10 MiB into a folder on
# disk, each with 120 s (a run takes a few seconds); BUSY_LOOPS (8) shell
# loops spin beside them. Needs build/release/bench/vantoro-xfer and
# build/release/testserver/vantoro-testserver. Environment: LANES (4),
# FILES (100), FILE_MIB (10), LIMIT_S (120), WORK (a folder for the
# scratch files, /tmp by default).
set -euo pipefail

runs=${1:-50}
busy=${2:-8}
out=${3:-/dev/null}
lanes=${LANES:-4}
files=${FILES:-100}
file_mib=${FILE_MIB:-10}
limit=${LIMIT_S:-120}
build=${BUILD:-build/release}
xfer=${XFER:-$build/bench/vantoro-xfer}

source "$(dirname "$0")/folder_common.sh"
folder_bench_start folder-stall

say "# $(date -u '+%F %T') UTC, $(nproc) cores, $busy busy loops, $lanes lanes, $files x $file_mib MiB, commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
stopped=0
failed=0
for run in $(seq 1 "$runs"); do
    rm -rf "$work/down" && mkdir -p "$work/down"
    load=$(cut -d' ' -f1 /proc/loadavg)
    start=$(date +%s.%N)
    set +e
    timeout -s KILL "$limit" "$xfer" "$link" receive "$work/down" --transport udp \
        --lanes "$lanes" >"$work/run.json" 2>"$work/run.err"
    rc=$?
    set -e
    end=$(date +%s.%N)
    secs=$(echo "$end - $start" | bc)
    if [ "$rc" -eq 137 ]; then
        stopped=$((stopped + 1))
        verdict="STOPPED (no end in ${limit} s)"
    elif [ "$rc" -ne 0 ]; then
        failed=$((failed + 1))
        verdict="failed: $(head -c 300 "$work/run.json")"
    else
        verdict="ok"
    fi
    say "run $run: $verdict, ${secs} s, load $load"
    # The server serves the ticket again once it has seen the session end.
    sessions=$(grep -c '^session ' "$work/server.log" || true)
    for _ in $(seq 1 600); do
        [ "$sessions" -ge "$run" ] && break
        sleep 0.1
        sessions=$(grep -c '^session ' "$work/server.log" || true)
    done
done
say "# $runs runs: $((runs - stopped - failed)) ended ok, $failed failed, $stopped stopped; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
