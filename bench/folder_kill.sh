#!/usr/bin/env bash
# What a folder download killed early keeps: each run downloads a folder over
# UDP from the test server, is killed (SIGKILL) KILL_S seconds after it
# started, and is continued; prints the file bytes its resume record
# claimed at the kill and what the continued run reports as resumed, and
# when the killed run accepted the offer (its index came right after). With
# two programs, their runs alternate (A B A B ...).
#
#   bench/folder_kill.sh RUNS XFER [XFER_B] [OUT_FILE]
#
# Environment: KILL_S (1), LANES (4), FILES (100), FILE_MIB (10), BUSY (8
# busy loops beside the runs), WORK (a folder for the scratch files, /tmp
# by default), BUILD (build/release, for the test server).
set -euo pipefail

runs=${1:?runs}
programs=("${2:?program}")
[ -n "${3:-}" ] && programs+=("$3")
out=${4:-/dev/null}
kill_s=${KILL_S:-1}
lanes=${LANES:-4}
files=${FILES:-100}
file_mib=${FILE_MIB:-10}
busy=${BUSY:-8}
build=${BUILD:-build/release}

source "$(dirname "$0")/folder_common.sh"
folder_bench_start folder-kill

sessions=0
# Waits until the server has seen one more session end, so it serves the
# ticket again (a killed client's session ends after the server's silence
# limit).
next_session() {
    sessions=$((sessions + 1))
    for _ in $(seq 1 900); do
        [ "$(grep -c '^session ' "$work/server.log" || true)" -ge "$sessions" ] && return
        sleep 0.1
    done
}

say "# $(date -u '+%F %T') UTC, $(nproc) cores, $busy busy loops, $lanes lanes, $files x $file_mib MiB, kill after $kill_s s"
for run in $(seq 1 "$runs"); do
    for p in "${programs[@]}"; do
        rm -rf "$work/down" && mkdir -p "$work/down"
        # The debug lines carry the time since the start: when the offer was
        # accepted (the index follows at once).
        VANTORO_DEBUG=1 "$p" "$link" receive "$work/down" --transport udp --lanes "$lanes" \
            >/dev/null 2>"$work/killed.err" &
        client=$!
        sleep "$kill_s"
        kill -KILL "$client" 2>/dev/null || true
        wait "$client" 2>/dev/null || true
        accepted=$(grep -m1 'ctrl send .*"t":"accept"' "$work/killed.err" |
            sed -E 's/^\[ *([0-9.]+)\].*/accepted at \1 s/')
        claimed=$(python3 - "$work/down/.many.vantoro-part.resume" <<'EOF'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("no record")
    sys.exit()
total = sum(b - a for a, b in r["ranges"])
print(f"{total - min(total, r['index_len'])} file bytes")
EOF
)
        next_session
        resumed=$("$p" "$link" receive "$work/down" --transport udp --lanes "$lanes" 2>/dev/null |
            python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["resumed_bytes"], "resumed," , "ok" if r["ok"] else "failed")' ||
            echo "no report")
        next_session
        say "run $run $p: ${accepted:-not accepted}; record at the kill: $claimed; continued: $resumed; load $(cut -d' ' -f1 /proc/loadavg)"
    done
done
