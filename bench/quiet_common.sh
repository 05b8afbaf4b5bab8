# Sourced by the quiet-machine scripts: OUT with a fresh summary.txt, `say`
# (prints and keeps a line), a scratch folder SHM in /dev/shm removed on
# exit, and the machine's header lines.
#
#   quiet_begin OUT SCRATCH_NAME LSCPU_FIELDS
quiet_begin() {
    OUT=$1
    mkdir -p "$OUT"
    : >"$OUT/summary.txt"
    shm=/dev/shm/$2
    rm -rf "$shm" && mkdir -p "$shm"
    trap 'rm -rf "$shm"' EXIT
    say "# $(date -u '+%F %T') UTC, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    lscpu | grep -E "^($3)" | tee -a "$OUT/summary.txt"
    say "kernel $(uname -r)"
}
say() { echo "$*" | tee -a "$OUT/summary.txt"; }
