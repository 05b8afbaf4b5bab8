#!/usr/bin/env bash
# Plots one simulated run of the tarnel rate controller: a 200 Mbit/s path
# with a 50 ms round trip and a buffer of two bandwidth-delay products, shared
# with a loss-driven (cubic) flow from 10 s to 25 s. Panels: pacing rate and
# delivered rate, queueing delay, phase; all against simulated time.
#
#   bench/plot_tarnel.sh [build dir] [output PNG]
# Defaults: build/release and bench/results/tarnel_run.png. Needs gnuplot.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-bench/results/tarnel_run.png}
bench="$build/bench/vantoro-bench-tarnel"
if [ ! -x "$bench" ]; then
  echo "plot_tarnel: $bench is missing; build with -DVANTORO_BENCH=ON first" >&2
  exit 1
fi
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$bench" --trace "$csv"
mkdir -p "$(dirname "$out")"

gnuplot <<GNUPLOT
set terminal pngcairo size 1400,1000 font "DejaVu Sans,11"
set output "$out"
set datafile separator ","
set key autotitle columnhead
set multiplot layout 3,1 title "tarnel on a simulated 200 Mbit/s path, 50 ms RTT, 2 BDP buffer; a cubic flow shares it from 10 s to 25 s"
set lmargin 10
set rmargin 4
set grid
set xrange [0:40]
set format x ""

set ylabel "Mbit/s"
set yrange [0:300]
set key top right horizontal
plot "$csv" using 1:2 with lines lw 1 lc rgb "#1f77b4" title "pacing rate", \
     "" using 1:4 with lines lw 1 lc rgb "#2ca02c" title "delivered (tarnel)", \
     "" using 1:5 with lines lw 1 lc rgb "#d62728" title "delivered (cubic flow)", \
     200 with lines dt 2 lc rgb "#555555" title "bottleneck"

set ylabel "queueing delay, ms"
set yrange [0:*]
plot "$csv" using 1:6 with lines lw 1 lc rgb "#ff7f0e" title "bottleneck queue", \
     "" using 1:7 with lines lw 1 lc rgb "#9467bd" title "measured by tarnel", \
     2.5 with lines dt 2 lc rgb "#555555" title "target (2.5 ms)"

set format x "%g"
set xlabel "simulated time, s"
set ylabel "phase"
set yrange [-0.5:3.5]
set ytics ("Startup" 0, "Drain" 1, "Cruise" 2, "Compete" 3)
set key off
plot "$csv" using 1:8 with steps lw 2 lc rgb "#333333"
unset multiplot
GNUPLOT
echo "plot_tarnel: wrote $out"
