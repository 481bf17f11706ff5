#!/usr/bin/env bash
# Prints the benchmark's tables and headline from the CSVs in DIR and draws
# DIR/flood.png.
set -euo pipefail

usage() { echo "usage: $0 DIR   (holding flood.csv, reference.csv, latency.csv and machine.txt)" >&2; }
(($# == 1)) || { usage; exit 2; }
dir="$1"
consumers="sniffer tcpdump-l tcpdump floor"
write_limit="$(awk -F, '$1 == "write-limit" { print $4 }' "$dir/reference.csv")"

echo
cat "$dir/machine.txt"
echo
{
    echo "rate_kpps achieved_kpps frames consumer sent crossed reported share_% cpu_s cpu_s/M peak_rss_KiB told_lost"
    tail -n +2 "$dir/flood.csv" | tr ',' ' '
} | column -t
echo
echo "write limit (one line per frame, line buffered, no capture): $write_limit CPU s per million lines"
echo
echo "sniffer's CPU per report against the floor's plus the write limit:"
awk -F, -v w="$write_limit" '
    $4 == "floor" { floor[$1] = $10 }
    $4 == "sniffer" { order[++n] = $1; sniffer[$1] = $10 }
    END { for (i = 1; i <= n; i++) { r = order[i]
        printf "  %6s kpps: %.3f / (%.3f + %.3f) = %.2f\n", r, sniffer[r], floor[r], w, sniffer[r] / (floor[r] + w) } }' \
    "$dir/flood.csv"
echo
echo "sniffer's frames reported or told lost, against the frames sent:"
awk -F, '$4 == "sniffer" { d = $7 + $12 - $5
    printf "  %6s kpps: %d + %d = %d of %d%s\n", $1, $7, $12, $7 + $12, $5,
        d == 0 ? "" : sprintf("   MISMATCH by %+d", d) }' "$dir/flood.csv"
echo
echo "highest offered rate (as achieved) with at least 99.9 % of the frames reported:"
fastest="$(awk -F, 'NR > 1 && $2 > max { max = $2 } END { print max }' "$dir/flood.csv")"
for consumer in $consumers; do
    awk -F, -v c="$consumer" -v top="$fastest" '$4 == c && $8 >= 99.9 && $2 > best { best = $2; rate = $1 }
        END { if (!best) printf "  %-10s none of the rates\n", c
              else printf "  %-10s %7.1f kpps   (%s)\n", c, best, best == top ? "the fastest of the run" : "asked: " rate }' \
        "$dir/flood.csv"
done
awk -F, '$4 == "sniffer" && $1 !~ /^max/ && $2 < 0.95 * $1 {
    printf "  (asked %s kpps, trafgen achieved only %s)\n", $1, $2 }' "$dir/flood.csv"
echo
echo "delay from ping to line (ms), over $(($(wc -l <"$dir/latency.csv") / 2)) pings:"
for consumer in sniffer tcpdump-l; do
    awk -F, -v c="$consumer" '$2 == c { print $3 }' "$dir/latency.csv" | sort -n |
        awk -v c="$consumer" '{ d[NR] = $1 } END {
            m = (NR % 2) ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
            p = int(0.9 * NR); if (p < 0.9 * NR) p++
            printf "  %-10s median %6.1f   90th percentile %6.1f   min %6.1f   max %6.1f\n", c, m, d[p], d[1], d[NR] }'
done

# One column block per consumer for gnuplot: achieved rate, share, CPU per million.
for consumer in $consumers; do
    awk -F, -v c="$consumer" '$4 == c { print $2, $8, $10 }' "$dir/flood.csv" | sort -n >"$dir/.$consumer.dat"
done
# a margin around the rates, so that a single rate still makes an x range
read -r xmin xmax < <(awk -F, 'NR > 1 { if (!min || $2 < min) min = $2; if ($2 > max) max = $2 }
    END { print min / 1.5, max * 1.5 }' "$dir/flood.csv")
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,450 font ",10"
set output "$dir/flood.png"
set multiplot layout 1,2 title "ICMP flood across the bridge: $(head -n 1 "$dir/machine.txt"), $(sed -n 's/^sender: //p' "$dir/machine.txt"), kernel $(sed -n 's/^kernel: //p' "$dir/machine.txt")"
consumers = "$consumers"
set logscale x
set xrange [$xmin:$xmax]
set xlabel "offered rate, thousand frames a second (as achieved)"
set grid
set title "share of the frames sent that each consumer reported"
set ylabel "%"
set yrange [0:105]
set key bottom left
plot for [i=1:4] "$dir/.".word(consumers, i).".dat" using 1:2 with linespoints lw 2 dt i pt i ps 1.5 title word(consumers, i)
set title "CPU seconds per million frames reported"
set ylabel "CPU s / million"
set yrange [0:*]
set offsets 0, 0, graph 0.35, 0
set key top right
plot for [i=1:4] "$dir/.".word(consumers, i).".dat" using 1:3 with linespoints lw 2 dt i pt i ps 1.5 title word(consumers, i), \
    $write_limit with lines lw 2 lc rgb "black" dt 3 title "write limit"
unset multiplot
GNUPLOT
rm -f "$dir"/.*.dat
echo
echo "chart: $dir/flood.png"
