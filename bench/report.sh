#!/usr/bin/env bash
# Prints the benchmark's table from the CSVs in DIR and draws DIR/flood.png.
set -euo pipefail

usage() { echo "usage: $0 DIR   (holding flood.csv, latency.csv and machine.txt)" >&2; }
(($# == 1)) || { usage; exit 2; }
dir="$1"

echo
cat "$dir/machine.txt"
echo
{
    echo "frames consumer sent crossed reported share_% cpu_s cpu_s/M peak_rss_KiB"
    tail -n +2 "$dir/flood.csv" | tr ',' ' '
} | column -t
echo
echo "delay from ping to line (ms), over $(($(wc -l <"$dir/latency.csv") / 2)) pings:"
for consumer in sniffer tcpdump-l; do
    awk -F, -v c="$consumer" '$2 == c { print $3 }' "$dir/latency.csv" | sort -n |
        awk -v c="$consumer" '{ d[NR] = $1 } END {
            m = (NR % 2) ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
            printf "  %-10s median %6.1f   min %6.1f   max %6.1f\n", c, m, d[1], d[NR] }'
done

# One column block per consumer for gnuplot: frames, share, CPU per million.
for consumer in sniffer tcpdump-l tcpdump floor; do
    awk -F, -v c="$consumer" '$2 == c { print $1, $6, $8 }' "$dir/flood.csv" >"$dir/.$consumer.dat"
done
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,450 font ",10"
set output "$dir/flood.png"
set multiplot layout 1,2 title "ICMP flood across the bridge: $(head -n 1 "$dir/machine.txt"), $(sed -n 's/^sender: //p' "$dir/machine.txt"), kernel $(sed -n 's/^kernel: //p' "$dir/machine.txt")"
consumers = "sniffer tcpdump-l tcpdump floor"
set logscale x
set offsets graph 0.05, graph 0.05, 0, 0
set xlabel "frames in the flood"
set key bottom left
set grid
set title "share of the frames sent that each consumer reported"
set ylabel "%"
set yrange [0:105]
plot for [i=1:4] "$dir/.".word(consumers, i).".dat" using 1:2 with linespoints lw 2 dt i pt i ps 1.5 title word(consumers, i)
set title "CPU seconds per million frames reported"
set ylabel "CPU s / million"
set yrange [0:*]
set key right center
plot for [i=1:4] "$dir/.".word(consumers, i).".dat" using 1:3 with linespoints lw 2 dt i pt i ps 1.5 title word(consumers, i)
unset multiplot
GNUPLOT
rm -f "$dir"/.*.dat
echo
echo "chart: $dir/flood.png"
