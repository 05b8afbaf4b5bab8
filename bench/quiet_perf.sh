#!/usr/bin/env bash
# The performance table in one run on an idle machine: the machine's own
# limits (iperf3 UDP and TCP on loopback, one writer into fresh tmpfs pages,
# b3sum with all threads) beside the UDP lanes with verification, the TCP
# streams and the file data path, with each end's processor time per GB, peak
# memory and short perf profiles of what remains. Everything lands in OUT;
# summary.txt holds the figures.
#
#   bash bench/quiet_perf.sh [BUILD_DIR (build/release)] [OUT (/tmp/vantoro-quiet-perf)]
#
# Needs a release build with vantoro-bench-lanes, vantoro-bench-data,
# vantoro-xfer and vantoro-testserver; iperf3, b3sum and perf. About 8 minutes.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-$here/build/release}" && pwd)
RUNS=${RUNS:-2}
source "$here/bench/quiet_common.sh"
quiet_begin "${2:-/tmp/vantoro-quiet-perf}" vantoro-quiet-perf \
    'Model name|CPU\(s\)|Thread|Core|Socket|CPU max MHz|CPU MHz|BogoMIPS'

say ""
say "## limits"
# One iperf3 process sends all its -P flows from one thread, so four client
# processes against four servers give the real limit of four flows.
ports="5299 5300 5301 5302"
for port in $ports; do
    iperf3 -s -p "$port" -D -I "$OUT/iperf3-$port.pid" --logfile "$OUT/iperf3-server-$port.log"
done
sleep 1
iperf_four() {  # KIND (udp|tcp) RUN
    local kind=$1 r=$2 pids=() port
    for port in $ports; do
        if [ "$kind" = udp ]; then
            iperf3 -c 127.0.0.1 -p "$port" -u -b 0 -l 1472 -t 8 -J >"$OUT/iperf3-udp-$r-$port.json" &
        else
            iperf3 -c 127.0.0.1 -p "$port" -t 8 -J >"$OUT/iperf3-tcp-$r-$port.json" &
        fi
        pids+=($!)
    done
    wait "${pids[@]}"
}
for r in $(seq "$RUNS"); do
    iperf_four udp "$r"
    iperf_four tcp "$r"
done
for port in $ports; do kill "$(cat "$OUT/iperf3-$port.pid")" 2>/dev/null; done
for r in $(seq "$RUNS"); do
    python3 - "$OUT" "$r" $ports <<'PY' | tee -a "$OUT/summary.txt"
import json, sys
out, r, ports = sys.argv[1], sys.argv[2], sys.argv[3:]
sent = received = tcp = 0.0
for port in ports:
    u = json.load(open(f"{out}/iperf3-udp-{r}-{port}.json"))["end"]["sum"]
    sent += u["bits_per_second"]
    received += u["bits_per_second"] * (1 - u["lost_percent"] / 100)
    tcp += json.load(open(f"{out}/iperf3-tcp-{r}-{port}.json"))["end"]["sum_received"]["bits_per_second"]
print(f"iperf3 UDP, 4 processes x 1472 B: {sent / 1e9:.2f} Gbit/s sent, {received / 1e9:.2f} "
      f"received ({100 * (1 - received / sent) if sent else 0:.1f} % lost); "
      f"TCP, 4 processes of one stream: {tcp / 1e9:.2f} Gbit/s")
PY
done
for r in $(seq 3); do
    rm -f "$shm/dd"
    say "one writer into fresh tmpfs pages (dd 1 MiB writes): $(dd if=/dev/zero of="$shm/dd" bs=1M count=1024 2>&1 | tail -1)"
done
rm -f "$shm/dd"
head -c 1G /dev/urandom >"$shm/rand"
b3sum --num-threads "$(nproc)" "$shm/rand" >/dev/null
for r in $(seq 3); do
    t0=$(date +%s.%N)
    b3sum --num-threads "$(nproc)" "$shm/rand" >/dev/null
    t1=$(date +%s.%N)
    say "b3sum 1 GiB, $(nproc) threads: $(python3 -c "print(f'{(1<<30)/($t1-$t0)/1e9:.2f} GB/s')")"
done
rm -f "$shm/rand"

say ""
say "## UDP lanes, 1 GiB, verified (vantoro-bench-lanes)"
for r in $(seq "$RUNS"); do
    /usr/bin/time -f "client peak RSS %M KiB" -o "$OUT/lanes-$r.rss" \
        "$B/bench/vantoro-bench-lanes" --lanes 4,8 --direction up,down --offload on \
        --dir "$shm" | tee -a "$OUT/summary.txt"
    tee -a "$OUT/summary.txt" <"$OUT/lanes-$r.rss"
done

say ""
say "## vantoro-xfer against vantoro-testserver, 1 GiB (loopback_bench)"
python3 "$here/bench/path/loopback_bench.py" --build "$B" --out "$OUT" --runs "$RUNS" \
    --transports udp4,tcp8 --directions upload,download >"$OUT/loopback.log" 2>&1
cat "$OUT"/loopback-*.md | tee -a "$OUT/summary.txt"

say ""
say "## file data path, 1 GiB in memory (vantoro-bench-data)"
for r in $(seq 3); do
    "$B/bench/vantoro-bench-data" --size-mib 1024 --dir "$shm" 2>&1 | tee -a "$OUT/summary.txt"
done
say "peak memory with four times the file:"
"$B/bench/vantoro-bench-data" --size-mib 4096 --dir "$shm" 2>&1 | tee -a "$OUT/summary.txt"

say ""
say "## profiles (perf record -F 499 -g)"
profile() {
    local name=$1
    shift
    perf record -F 499 -g -o "$OUT/$name.perf" -- "$@" >"$OUT/$name.out" 2>&1
    perf report -i "$OUT/$name.perf" --no-children --sort comm --stdio -g none 2>/dev/null |
        grep -v '^#' | grep -v '^$' | head -25 >"$OUT/$name.threads.txt"
    perf report -i "$OUT/$name.perf" --no-children --sort sym --stdio -g none 2>/dev/null |
        grep -v '^#' | grep -v '^$' | head -40 >"$OUT/$name.symbols.txt"
    say "### $name: $(tail -3 "$OUT/$name.out" | tr '\n' ' ')"
    say "threads:"
    head -12 "$OUT/$name.threads.txt" | tee -a "$OUT/summary.txt"
    say "functions:"
    head -20 "$OUT/$name.symbols.txt" | tee -a "$OUT/summary.txt"
}
profile lanes-up-8 "$B/bench/vantoro-bench-lanes" --lanes 8 --direction up --offload on --dir "$shm"
profile lanes-down-8 "$B/bench/vantoro-bench-lanes" --lanes 8 --direction down --offload on --dir "$shm"
profile data "$B/bench/vantoro-bench-data" --size-mib 1024 --dir "$shm"
say ""
say "# done $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
