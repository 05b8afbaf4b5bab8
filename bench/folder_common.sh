# Sourced by the folder download benchmarks: a scratch folder that goes away
# on exit, a served folder "many" of $files files of $file_mib MiB, the test
# server over it (from $build), its folder download link in $link, and $busy
# busy loops beside the runs. The caller sets files, file_mib, busy, build
# and out (where say also writes).

folder_bench_start() {  # scratch folder name
    work=$(mktemp -d "${WORK:-/tmp}/$1.XXXXXX")
    pids=()
    trap folder_bench_cleanup EXIT

    mkdir -p "$work/serve/many" "$work/uploads" "$work/down"
    for i in $(seq 1 "$files"); do
        head -c $((file_mib << 20)) /dev/urandom >"$work/serve/many/f$i.bin"
    done
    sync

    "$build/testserver/vantoro-testserver" --serve "$work/serve" --uploads "$work/uploads" \
        --downloads "$work/down" >"$work/server.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
        grep -q '^ready' "$work/server.log" && break
        sleep 0.1
    done
    link=$(awk '$1 == "ticket" && $2 == "download" && $4 == "many" { print $3 }' "$work/server.log")
    [ -n "$link" ] || { echo "no folder ticket"; cat "$work/server.log"; exit 1; }

    for _ in $(seq 1 "$busy"); do
        (while :; do :; done) &
        pids+=($!)
    done
}

folder_bench_cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

say() { echo "$*" | tee -a "$out"; }
