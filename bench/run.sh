#!/usr/bin/env bash
# Benchmark: floods the lab bridge with IPv4 ICMP frames that nobody answers,
# at a sweep of offered rates, and measures side by side in one run what
# share of them each consumer reports, its CPU seconds per million reported
# and its peak resident memory; then the delay from a ping to its line.
# Consumers, all on the bridge at once: sniffer, tcpdump -l, tcpdump (block
# buffered) and a floor that only counts. Beside them, the write limit: what
# writing one report line per frame costs with no capture at all.
set -euo pipefail

usage() {
    echo "usage: $0 [-r 'RATE ...'] [-d SECONDS] [-n FRAMES] [-m MAX-FRAMES] [-c SENDER-CPUS] [-l PINGS] [-o OUT-DIR]" >&2
    echo "  a RATE is thousands of frames a second, sent by SENDER-CPUS trafgen processes for" >&2
    echo "  SECONDS and at least FRAMES frames; or max, MAX-FRAMES as fast as they can send;" >&2
    echo "  or max:N, the same from N processes. trafgen's own rate limit falls short here" >&2
    echo "  above about 100 kpps, so the faster points of the sweep are max:N." >&2
    echo "  default: -r '25 50 100 max:2 max:3 max:4' -d 10 -n 1000000 -m 5000000 -c 4 -l 30 -o build-bench/results" >&2
    echo "  (-o bench/results replaces the committed run)" >&2
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rates="25 50 100 max:2 max:3 max:4"
seconds=10
min_frames=1000000
max_frames=5000000
sender_cpus=4
samples=30
out="$root/build-bench/results"
while getopts "r:d:n:m:c:l:o:h" option; do
    case "$option" in
        r) rates="$OPTARG" ;;
        d) seconds="$OPTARG" ;;
        n) min_frames="$OPTARG" ;;
        m) max_frames="$OPTARG" ;;
        c) sender_cpus="$OPTARG" ;;
        l) samples="$OPTARG" ;;
        o) out="$OPTARG" ;;
        h) usage; exit 0 ;;
        *) usage; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# == 0)) || { usage; exit 2; }
[[ "$(id -u)" == 0 ]] || { echo "$0: needs root, for network namespaces" >&2; exit 1; }

"$root/scripts/install-deps.sh" g++ cmake make pkg-config libpcap-dev iproute2 iputils-ping \
    tcpdump netsniff-ng gnuplot-nox bsdextrautils
tree="$root/build-bench"
"$root/scripts/build.sh" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
sniffer="$tree/sniffer"
floor="$tree/bench/bench_floor"
write_limit="$tree/bench/bench_write_limit"

# shellcheck source=../scripts/lab.bash
source "$root/scripts/lab.bash"
# shellcheck source=flood.bash
source "$root/bench/flood.bash"
bench_lab_up
mkdir -p "$out"
clock_ticks="$(getconf CLK_TCK)"
consumers=(sniffer tcpdump-l tcpdump floor)

# start_consumers NAME...: starts each consumer and waits until all capture.
start_consumers() {
    local name ready=()
    for name in "$@"; do
        case "$name" in
            sniffer) start_consumer sniffer "$sniffer"
                ready+=('grep -q Sniffing "$work/sniffer.out"') ;;
            tcpdump-l) start_consumer tcpdump-l tcpdump -i "$LAB_BRIDGE" -n -q -l icmp
                ready+=('grep -q "listening on" "$work/tcpdump-l.err"') ;;
            tcpdump) start_consumer tcpdump tcpdump -i "$LAB_BRIDGE" -n -q icmp
                ready+=('grep -q "listening on" "$work/tcpdump.err"') ;;
            floor) start_consumer floor "$floor"
                ready+=('grep -q counting "$work/floor.err"') ;;
        esac
    done
    wait_for "${ready[@]}"
}

cpu_seconds() {
    local fields
    read -r -a fields <"/proc/$1/stat"
    # utime and stime, fields 14 and 15, after a comm without spaces
    awk -v u="${fields[13]}" -v s="${fields[14]}" -v t="$clock_ticks" 'BEGIN { printf "%.3f", (u + s) / t }'
}
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# send_sentinel: one echo in a later second than the flood, whose arrival
# makes sniffer ask the kernel how many frames it dropped; waits until the
# line-writing consumers have reported it.
send_sentinel() {
    local second sniffer_lines tcpdump_lines
    sniffer_lines="$(lines "$work/sniffer.out")"
    tcpdump_lines="$(lines "$work/tcpdump-l.out")"
    second="$(date +%s)"
    wait_for '(($(date +%s) > second))'
    on h1 ping -q -c 1 -W 2 "$H2_IP" >/dev/null
    wait_for '(($(lines "$work/sniffer.out") >= sniffer_lines + 2))' \
        '(($(lines "$work/tcpdump-l.out") >= tcpdump_lines + 2))'
}

# reported NAME: the frames of the flood that NAME reported, the sentinel's
# two not counted.
reported() {
    local count
    case "$1" in
        sniffer) count="$(grep -c -x "Got a packet" "$work/sniffer.out" || true)" ;;
        # tcpdump ends its output with an empty line when stopped
        tcpdump | tcpdump-l) count="$(grep -c . "$work/$1.out" || true)" ;;
        floor) count="$(cat "$work/floor.out")" ;;
    esac
    echo $((count - 2))
}

# told_lost NAME: the frames that sniffer's notices said the kernel dropped.
told_lost() {
    [[ "$1" == sniffer ]] || { echo 0; return; }
    sed -n -E 's/^Lost ([0-9]+) packets?: .+$/\1/p' "$work/sniffer.err" | awk '{ n += $1 } END { print n + 0 }'
}

csv="$out/flood.csv"
echo "rate_kpps,achieved_kpps,frames,consumer,sent,crossed,reported,share_pct,cpu_s,cpu_s_per_million,peak_rss_kib,told_lost" >"$csv"
declare -A cpu rss
for rate in $rates; do
    cpus="$sender_cpus" frames="$max_frames" pps=
    case "$rate" in
        max) ;;
        max:*) cpus="${rate#max:}" ;;
        *) frames=$((rate * 1000 * seconds)) pps=$((rate * 1000))
            ((frames >= min_frames)) || frames="$min_frames" ;;
    esac
    echo "flood of $frames frames at $rate kpps ..." >&2
    start_consumers "${consumers[@]}"
    crossed_before="$(on lab cat /sys/class/net/p1/statistics/rx_packets)"
    started="$EPOCHREALTIME"
    sent="$(flood "$frames" "$cpus" "$work/trafgen.log" "$pps")"
    achieved="$(awk -v n="$sent" -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", n / (b - a) / 1000 }')"
    wait_until_quiet "$work/sniffer.out" "$work/tcpdump-l.out"
    crossed=$(($(on lab cat /sys/class/net/p1/statistics/rx_packets) - crossed_before))
    send_sentinel
    for name in "${consumers[@]}"; do
        cpu[$name]="$(cpu_seconds "${pid[$name]}")"
        rss[$name]="$(peak_rss_kib "${pid[$name]}")"
    done
    for name in "${consumers[@]}"; do kill -INT "${pid[$name]}"; done
    for name in "${consumers[@]}"; do wait "${pid[$name]}" || true; done
    for name in "${consumers[@]}"; do
        count="$(reported "$name")"
        awk -v k="$rate" -v a="$achieved" -v f="$frames" -v n="$name" -v s="$sent" -v x="$crossed" \
            -v r="$count" -v c="${cpu[$name]}" -v m="${rss[$name]}" -v l="$(told_lost "$name")" 'BEGIN {
                printf "%s,%s,%d,%s,%d,%d,%d,%.2f,%.3f,%.3f,%d,%d\n", k, a, f, n, s, x, r, 100 * r / s, c,
                    (r > 0 ? c * 1e6 / r : 0), m, l }' >>"$csv"
    done
    rm -f "$work"/*.out
done

# The write limit: the same lines written the same way into a file on the
# same file system, with no capture; the middle of three runs.
echo "write limit ..." >&2
for run in 1 2 3; do
    "$write_limit" "$min_frames" 2>&1 >"$work/write_limit.out"
done | sort -n | sed -n 2p | awk -v n="$min_frames" '{
    print "reference,lines,cpu_s,cpu_s_per_million"
    printf "write-limit,%d,%.3f,%.3f\n", n, $1, $1 * 1e6 / n }' >"$out/reference.csv"
rm -f "$work/write_limit.out"

# Delay from a ping to its line: one echo at a time, at irregular moments, so
# that the sends fall anywhere within libpcap's one-second buffer timeout.
echo "delay from ping to line, $samples samples ..." >&2
start_consumers sniffer tcpdump-l
milliseconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }
latency_csv="$out/latency.csv"
echo "sample,consumer,delay_ms" >"$latency_csv"
for ((sample = 1; sample <= samples; sample++)); do
    sleep "0.$((RANDOM % 9 + 1))"
    base_sniffer="$(lines "$work/sniffer.out")"
    base_tcpdump="$(lines "$work/tcpdump-l.out")"
    sent_at="$EPOCHREALTIME"
    on h1 ping -q -c 1 -W 2 "$H2_IP" >/dev/null
    seen_sniffer="" seen_tcpdump=""
    until [[ -n "$seen_sniffer" && -n "$seen_tcpdump" ]]; do
        [[ -z "$seen_sniffer" && "$(lines "$work/sniffer.out")" -gt "$base_sniffer" ]] && seen_sniffer="$EPOCHREALTIME"
        [[ -z "$seen_tcpdump" && "$(lines "$work/tcpdump-l.out")" -gt "$base_tcpdump" ]] && seen_tcpdump="$EPOCHREALTIME"
    done
    echo "$sample,sniffer,$(milliseconds "$sent_at" "$seen_sniffer")" >>"$latency_csv"
    echo "$sample,tcpdump-l,$(milliseconds "$sent_at" "$seen_tcpdump")" >>"$latency_csv"
done
kill -INT "${pid[sniffer]}" "${pid[tcpdump-l]}"
wait "${pid[sniffer]}" "${pid[tcpdump-l]}" || true

{
    echo "cores: $(nproc)"
    echo "kernel: $(uname -r)"
    echo "cpu: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
    echo "libpcap: $(pkg-config --modversion libpcap)"
    echo "tcpdump: $(tcpdump --version 2>&1 | head -n 1)"
    echo "sender: trafgen, $sender_cpus processes at a limited rate, N at max:N"
    echo "date: $(date -u +%Y-%m-%d)"
} >"$out/machine.txt"

"$root/bench/report.sh" "$out"
