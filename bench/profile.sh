#!/usr/bin/env bash
# Profiles sniffer while it reports a flood: perf records its process, user
# and kernel side, and the top of the report goes to OUT-DIR/profile.txt.
set -euo pipefail

usage() { echo "usage: $0 [-n FRAMES] [-c SENDER-CPUS] [-o OUT-DIR]   (default: -n 1000000 -c 2 -o build-profile/results; -o bench/results replaces the committed profile)" >&2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
frames=1000000
sender_cpus=2
out="$root/build-profile/results"
while getopts "n:c:o:h" option; do
    case "$option" in
        n) frames="$OPTARG" ;;
        c) sender_cpus="$OPTARG" ;;
        o) out="$OPTARG" ;;
        h) usage; exit 0 ;;
        *) usage; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# == 0)) || { usage; exit 2; }
[[ "$(id -u)" == 0 ]] || { echo "$0: needs root, for network namespaces and perf" >&2; exit 1; }

"$root/scripts/install-deps.sh" g++ cmake make pkg-config libpcap-dev iproute2 iputils-ping \
    netsniff-ng linux-perf
tree="$root/build-profile"
"$root/scripts/build.sh" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null

# shellcheck source=../scripts/lab.bash
source "$root/scripts/lab.bash"
# shellcheck source=flood.bash
source "$root/bench/flood.bash"
bench_lab_up
mkdir -p "$out"

start_consumer sniffer "$tree/sniffer"
sniffer_pid="${pid[sniffer]}"
wait_for 'grep -q Sniffing "$work/sniffer.out"'
perf record --quiet -g -p "$sniffer_pid" -o "$work/perf.data" 2>"$work/perf.err" &
perf_pid=$!
sleep 1 # perf attaches asynchronously; the flood must not start before it
sent="$(flood "$frames" "$sender_cpus" "$work/trafgen.log")"
wait_until_quiet "$work/sniffer.out"
kill -INT "$perf_pid"
wait "$perf_pid" || true
kill -INT "$sniffer_pid"
wait "$sniffer_pid" || true

perf report --stdio --no-children --sort dso -g none -i "$work/perf.data" >"$work/by-dso.txt" 2>/dev/null
perf report --stdio --no-children --sort dso,sym -g none -i "$work/perf.data" >"$work/by-symbol.txt" 2>/dev/null
perf report --stdio --no-children --sort sym -g caller,0.5,callee --percent-limit 5 \
    -i "$work/perf.data" >"$work/callers.txt" 2>/dev/null
perf report --stdio --children --sort sym -g none -i "$work/perf.data" >"$work/inclusive.txt" 2>/dev/null
samples() { grep -v -e '^#' -e '^$' "$1" | head -n "$2"; }
{
    echo "sniffer under a flood of $sent frames ($(grep -c -x 'Got a packet' "$work/sniffer.out") reported), $(nproc) cores, kernel $(uname -r)"
    echo
    echo "== share of samples by shared object"
    samples "$work/by-dso.txt" 8
    echo
    echo "== by symbol"
    samples "$work/by-symbol.txt" 30
    echo
    echo "== inclusive share (children) of the stages of a report"
    grep -E ' (pcap_loop|got_packet|_IO_puts|__GI___libc_write|ksys_write|vfs_write|__x64_sys_poll|do_sys_poll|tpacket_rcv|pcap_[a-z_]+)$' \
        "$work/inclusive.txt" | head -n 20 || true
    echo
    echo "== call chains of the symbols above 5 %"
    samples "$work/callers.txt" 120
} >"$out/profile.txt"
cat "$out/profile.txt"
