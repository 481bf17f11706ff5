#!/usr/bin/env bash
# Prints the fleet benchmark's tables from the CSVs in DIR and draws
# DIR/fleet.png.
set -euo pipefail

usage() { echo "usage: $0 DIR   (holding fleet-backlog.csv, fleet-live.csv and fleet-machine.txt)" >&2; }
(($# == 1)) || { usage; exit 2; }
dir="$1"

echo
cat "$dir/fleet-machine.txt"
echo
echo "backlog: every host's journal filled beforehand, all uploaded at once"
{
    echo "instances hosts entries_each entries seconds entries/s host_min/s host_max/s stored distinct duplicates lost collector_cpu_s cpu_s/M uploaders_cpu_s/M bytes/entry path tunnel_cpu_s/M"
    tail -n +2 "$dir/fleet-backlog.csv" | tr ',' ' '
} | column -t
echo
echo "live: every host's journal written every 50 ms, the uploaders following"
{
    echo "hosts rate_each seconds outage_s entries entries/s stored distinct duplicates lost collector_cpu_s/M lag_median_s lag_p90_s lag_max_s drain_s path tunnel_cpu_s/M"
    tail -n +2 "$dir/fleet-live.csv" | awk -F, -v OFS=' ' '{ $1 = $1; for (i = 1; i <= 17; i++) if ($i == "") $i = "-"; print }'
} | column -t
echo
echo "stored against written (duplicates told apart by boot ID and time stamps):"
awk -F, 'FNR == 1 { next } FILENAME ~ /backlog/ { w = $4; what = sprintf("backlog, %d host(s), %d instance(s), %s", $2, $1, $17) }
    FILENAME ~ /live/ { w = $5; what = sprintf("live, %d host(s) at %d/s, outage %d s, %s", $1, $2, $4, $16) }
    { s = FILENAME ~ /backlog/ ? 9 : 7
      printf "  %-52s written %d, stored %d, distinct %d, duplicates %d, lost %d%s\n", what, w, $s, $(s + 1),
          $(s + 2), $(s + 3), $(s + 1) != w || (FILENAME ~ /backlog/ || $4 == 0) && $(s + 2) != 0 ? "   MISMATCH" : "" }' "$dir/fleet-backlog.csv" "$dir/fleet-live.csv"

# The chart: backlog entries a second against hosts (one instance) and
# against instances (the most hosts); the live lag against the rate; the
# tunnel's runs beside the others. A path's file is empty where it made no
# runs.
for path in tunnel https tunnel-http; do
    awk -F, -v p="$path" 'NR > 1 && $1 == 1 && $17 == p { print $2, $6, $7, $8 }' "$dir/fleet-backlog.csv" |
        sort -n >"$dir/.hosts-$path.dat"
    awk -F, -v p="$path" 'NR > 1 && $4 == 0 && $12 != "" && $16 == p { print $2, $12, $13, $14 }' "$dir/fleet-live.csv" |
        sort -n >"$dir/.live-$path.dat"
done
cat "$dir"/.hosts-*.dat >"$dir/.hosts.dat"
cat "$dir"/.live-*.dat >"$dir/.live.dat"
# series PREFIX STYLE TITLE: the plot's terms for each path's file that has
# rows, each path in a colour of its own
series() {
    local path terms=() colour
    for path in tunnel https tunnel-http; do
        [[ -s "$1-$path.dat" ]] || continue
        case "$path" in
            tunnel) colour=1 ;;
            https) colour=2 ;;
            *) colour=3 ;;
        esac
        terms+=("\"$1-$path.dat\" $2 lc $colour title \"$3, $path\"")
    done
    local IFS=,
    echo "${terms[*]}"
}
most="$(awk -F, 'NR > 1 && $2 > most { most = $2 } END { print most + 0 }' "$dir/fleet-backlog.csv")"
awk -F, -v h="$most" 'NR > 1 && $2 == h && ($1 > 1 || $17 == first) { print $1, $6, $13 / $5 }
    NR == 2 { first = $17 }' "$dir/fleet-backlog.csv" | sort -n >"$dir/.instances.dat"
live_hosts="$(awk -F, 'NR == 2 { print $1 }' "$dir/fleet-live.csv")"
# plot DATA PLOT: PLOT, or where a table gave DATA no rows, an empty panel
# that says so (gnuplot refuses to draw no points)
plot() {
    if [[ -s "$1" ]]; then
        echo "plot $2"
    else
        printf 'unset logscale\nset xrange [0:1]\nset yrange [0:1]\nset y2range [0:1]\nset label 1 "no runs" at 0.5,0.5 center\nplot NaN notitle\nunset label 1\n'
    fi
}
gnuplot <<GNUPLOT
set terminal pngcairo size 1400,450 font ",10"
set output "$dir/fleet.png"
set multiplot layout 1,3 title "systemd-journal-remote, the recipe's HTTPS through its WireGuard tunnel (wireguard-go), without it, and in the tunnel without TLS: $(head -n 1 "$dir/fleet-machine.txt"), kernel $(sed -n 's/^kernel: //p' "$dir/fleet-machine.txt")"
set grid
set key top left
set title "backlog, one collector: entries a second"
set xlabel "hosts"
set logscale xy
set xrange [0.7:*]
set ylabel "entries / s"
set key bottom left
$(plot "$dir/.hosts.dat" "$(series "$dir/.hosts" "using 1:2 with linespoints lw 2 pt 7" "in all")")
unset logscale xy
set key top left
set title "backlog, $most hosts: collector instances"
set xlabel "instances"
set xrange [0.5:*]
set xtics 1
set ytics nomirror
set y2tics
set ylabel "entries / s"
set yrange [0:*]
set offsets 0, 0, graph 0.2, 0
set y2label "collector cores busy (CPU s / s)"
set y2range [0:*]
$(plot "$dir/.instances.dat" "\"$dir/.instances.dat\" using 1:2 with linespoints lw 2 pt 7 title \"entries / s in all\", \
    \"\" using 1:3 axes x1y2 with linespoints lw 2 dt 2 pt 4 title \"cores\"")
unset y2tics
unset y2label
set ytics mirror
set xtics autofreq
set title "live, $live_hosts hosts: lag from writing to the collector"
set xlabel "entries a second a host"
set xrange [0:*]
set ylabel "seconds"
set logscale y
set yrange [*:*]
set offsets 0, 0, 0, 0
set key bottom right
$(plot "$dir/.live.dat" "$(series "$dir/.live" "using 1:2 with linespoints lw 2 pt 7" "median"), \
    $(series "$dir/.live" "using 1:3 with linespoints lw 2 dt 2 pt 2" "90th percentile")")
unset multiplot
GNUPLOT
rm -f "$dir"/.hosts*.dat "$dir"/.instances.dat "$dir"/.live*.dat
echo
echo "chart: $dir/fleet.png"
