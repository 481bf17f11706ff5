#!/usr/bin/env bash
# Benchmark of the many-hosts recipe: what one collector takes. Each host is
# a network namespace with a journal directory of its own, filled with
# entries shaped like sniffer's reports, and systemd-journal-upload sending
# it over HTTPS (make-certificate's certificates) to systemd-journal-remote,
# the collector, in a namespace of its own whose bridge joins the hosts.
# Plain processes, no machine booted. Each run is made on each PATH:
#   tunnel: through the recipe's WireGuard tunnel, the collector listening on
#     its tunnel address, the recipe's rule set loaded. Each host and the
#     collector run Debian's wireguard-go, the userspace implementation, as
#     this machine's kernel may have no WireGuard module: the kernel's costs
#     less. Its CPU on the collector is counted apart.
#   https: straight over the link, the ports open to the hosts' addresses
#     alone, as the recipe was before the tunnel;
#   tunnel-http: through the tunnel as above, in plain HTTP: what the TLS
#     inside the tunnel costs.
#   backlog: every host's journal filled beforehand, all uploaders started at
#     once; entries a second in all and per host, the collectors' and the
#     uploaders' CPU, bytes an entry; with 1, 2, 4 collector instances too,
#     the hosts split among them by port;
#   live: writers append to each host's journal every 50 ms at a rate a host,
#     the uploaders following; the lag from an entry's writing to its
#     arrival; and one live run through an outage of the collector, which
#     is killed and started again, with the time the backlog takes to drain.
# Every run counts what the collector stored against what the hosts wrote:
# losses, and duplicates, told apart by each entry's boot ID and time stamps.
set -euo pipefail
# the run in a mount namespace of its own (a tmpfs covers /run in it, below)
if [[ -z "${FLEET_BENCH_MOUNTS:-}" && "$(id -u)" == 0 ]]; then
    exec env FLEET_BENCH_MOUNTS=1 unshare --mount --propagation=private "$0" "$@"
fi

usage() {
    echo "usage: $0 [-n 'HOSTS ...'] [-e ENTRIES] [-i 'INSTANCES ...'] [-l LIVE-HOSTS] [-r 'RATE ...'] [-d SECONDS] [-u OUTAGE-SECONDS] [-t 'PATH ...'] [-o OUT-DIR]" >&2
    echo "  backlog runs: ENTRIES in all, split among HOSTS hosts, for each HOSTS; then with the" >&2
    echo "  largest HOSTS for each number of collector INSTANCES above 1." >&2
    echo "  live runs: LIVE-HOSTS hosts writing RATE entries a second each for SECONDS; then at" >&2
    echo "  the middle RATE (the lower of two) for SECONDS + OUTAGE-SECONDS, the collector away for OUTAGE-SECONDS" >&2
    echo "  (0: no outage run). -n '' leaves out the backlog runs, -r '' the live ones. Each backlog run of" >&2
    echo "  one instance and each live run without outage is made on each PATH, tunnel, https or tunnel-http;" >&2
    echo "  the others on the first PATH." >&2
    echo "  default: -n '1 10 100' -e 600000 -i '1 2 4' -l 100 -r '50 100 200 400' -d 30 -u 30 -t 'tunnel https tunnel-http'" >&2
    echo "  -o build-bench/results" >&2
    echo "  (-o bench/results replaces the committed run)" >&2
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
host_counts="1 10 100"
entries=600000
instance_counts="1 2 4"
live_hosts=100
rates="50 100 200 400"
seconds=30
outage=30
out="$root/build-bench/results"
paths="tunnel https tunnel-http"
while getopts "n:e:i:l:r:d:u:t:o:h" option; do
    case "$option" in
        n) host_counts="$OPTARG" ;;
        e) entries="$OPTARG" ;;
        i) instance_counts="$OPTARG" ;;
        l) live_hosts="$OPTARG" ;;
        r) rates="$OPTARG" ;;
        d) seconds="$OPTARG" ;;
        u) outage="$OPTARG" ;;
        t) paths="$OPTARG" ;;
        o) out="$OPTARG" ;;
        h) usage; exit 0 ;;
        *) usage; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# == 0)) || { usage; exit 2; }
[[ "$(id -u)" == 0 ]] || { echo "$0: needs root, for network namespaces" >&2; exit 1; }
# shellcheck disable=SC2086 # one path a word
for path in $paths; do
    [[ "$path" == @(tunnel|https|tunnel-http) ]] || { echo "$0: -t: '$path' is not tunnel, https or tunnel-http" >&2; exit 2; }
done
# shellcheck disable=SC2086 # one path a word
set -- $paths
(($# > 0)) || { echo "$0: -t: no path" >&2; exit 2; }
first_path="$1"
set --
# shellcheck disable=SC2086 # one count a word
max_hosts="$(printf '%s\n' $host_counts "$live_hosts" | sort -n | tail -n 1)"
((max_hosts <= 200)) || { echo "$0: at most 200 hosts" >&2; exit 2; }
# shellcheck disable=SC2086 # one count a word
max_instances="$(printf '%s\n' 1 $instance_counts | sort -n | tail -n 1)"

"$root/scripts/install-deps.sh" iproute2 systemd-journal-remote nftables openssl jq gnuplot-nox bsdextrautils \
    wireguard-tools wireguard-go
# wireguard-go keeps each interface's control socket in /run/wireguard: the
# run has a mount namespace of its own (see the top), where a tmpfs covers
# /run, so that nothing of the run's stays on this machine.
mount -t tmpfs tmpfs /run

mkdir -p "$out"
out="$(cd "$out" && pwd)"
remote=/lib/systemd/systemd-journal-remote
upload=/lib/systemd/systemd-journal-upload
entry_awk="$root/bench/journal_entries.awk"
clock_ticks="$(getconf CLK_TCK)"
prefix="snf$$f${RANDOM}"
collector_ns="$prefix-c"
collector_ip=198.51.100.1
collector_tunnel_ip=10.77.0.1
first_port=19532
host_ip() { echo "198.51.100.$((10 + $1))"; }
host_tunnel_ip() { echo "10.77.0.$((10 + $1))"; }
host_ns() { echo "$prefix-h$1"; }

# Everything in the run's namespaces ends with them, whatever happens.
work="$(mktemp -d)"
namespaces=()
cleanup() {
    local ns pids
    for ns in "${namespaces[@]}"; do
        pids="$(ip netns pids "$ns" 2>/dev/null || true)"
        # shellcheck disable=SC2086 # one pid a word
        [[ -z "$pids" ]] || kill -KILL $pids 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    jobs -p | xargs -r kill -KILL 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The fleet's link: a bridge in the collector's namespace, a port for each
# host.
fleet_up() {
    local i ns
    namespaces+=("$collector_ns")
    ip netns add "$collector_ns"
    ip -n "$collector_ns" link set lo up
    ip -n "$collector_ns" link add fleet0 type bridge
    ip -n "$collector_ns" addr add "$collector_ip/24" dev fleet0
    ip -n "$collector_ns" link set fleet0 up
    for ((i = 1; i <= max_hosts; i++)); do
        ns="$(host_ns "$i")"
        namespaces+=("$ns")
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        ip -n "$collector_ns" link add "h$i" type veth peer name eth0 netns "$ns"
        ip -n "$collector_ns" link set "h$i" master fleet0 up
        ip -n "$ns" addr add "$(host_ip "$i")/24" dev eth0
        ip -n "$ns" link set eth0 up
    done
}

# rule_set PATH: in the collector's namespace alone, for the tunnel the
# recipe's rule set, its include pointed at this run's ports; for https the
# ports open to the hosts' addresses, the rest of the collector's range
# refused, as the recipe was before the tunnel.
rule_set() {
    local addresses=() ports=() i
    for ((i = 1; i <= max_hosts; i++)); do addresses+=("$(host_ip "$i")"); done
    for ((i = 1; i < max_instances; i++)); do ports+=("$((first_port + i))"); done
    {
        ((${#ports[@]} == 0)) || echo "add element inet sniffer_fleet ports { $(IFS=,; echo "${ports[*]}") }"
    } >"$work/fleet-ports.nft"
    if [[ "$1" == tunnel* ]]; then
        sed "s|/etc/nftables.d/sniffer-fleet-ports.nft|$work/fleet-ports.nft|" \
            "$root/doc/examples/fleet/collector/sniffer-fleet.nft" >"$work/fleet.nft"
    else
        cat >"$work/fleet.nft" <<NFT
table inet sniffer_fleet
delete table inet sniffer_fleet
table inet sniffer_fleet {
    set hosts4 { type ipv4_addr; elements = { $(IFS=,; echo "${addresses[*]}") } }
    set ports { type inet_service; elements = { 19532 } }
    chain input {
        type filter hook input priority filter; policy accept;
        tcp dport @ports ip saddr @hosts4 accept
        tcp dport 19532-19631 reject with tcp reset
    }
}
include "$work/fleet-ports.nft"
NFT
    fi
    ip netns exec "$collector_ns" nft -f "$work/fleet.nft"
}

# The tunnel: wireguard-go as the interface sniffer-fleet in the
# collector's namespace, a peer for each host with its one address, and in
# each host's an interface of its own name (their control sockets share
# /run/wireguard) with the collector its one peer, as the recipe's
# set-up-collector and set-up-host configure them.
wireguard_go() { ip netns exec "$1" wireguard-go "$2" 2>/dev/null; }
tunnel_up() {
    local i ns collector_key peers=()
    mkdir -m 0700 "$work/keys"
    (umask 077 && wg genkey >"$work/keys/collector")
    collector_key="$(wg pubkey <"$work/keys/collector")"
    for ((i = 1; i <= max_hosts; i++)); do
        (umask 077 && wg genkey >"$work/keys/$i")
        peers+=(peer "$(wg pubkey <"$work/keys/$i")" allowed-ips "$(host_tunnel_ip "$i")/32")
    done
    wireguard_go "$collector_ns" sniffer-fleet
    wg set sniffer-fleet private-key "$work/keys/collector" listen-port 51820 "${peers[@]}"
    ip -n "$collector_ns" addr add "$collector_tunnel_ip/24" dev sniffer-fleet
    ip -n "$collector_ns" link set sniffer-fleet up
    for ((i = 1; i <= max_hosts; i++)); do
        ns="$(host_ns "$i")"
        wireguard_go "$ns" "wg$i"
        wg set "wg$i" private-key "$work/keys/$i" peer "$collector_key" allowed-ips "$collector_tunnel_ip/32" \
            endpoint "$collector_ip:51820"
        ip -n "$ns" addr add "$(host_tunnel_ip "$i")/32" dev "wg$i"
        ip -n "$ns" link set "wg$i" up
        ip -n "$ns" route add "$collector_tunnel_ip/32" dev "wg$i"
    done
}
# the collector's wireguard-go
tunnel_pid() {
    ip netns pids "$collector_ns" |
        while read -r pid; do [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == wireguard-go ]] && echo "$pid"; done
}

# The collector's certificate names its addresses, on the link and in the
# tunnel, as the hosts' URL= does; one client certificate serves every
# host, since journal-remote checks none.
certificates() {
    "$root/doc/examples/fleet/make-certificate" "$work/certs" journal-collector "$collector_ip" \
        "$collector_tunnel_ip" >/dev/null
    "$root/doc/examples/fleet/make-certificate" "$work/certs" host >/dev/null
}

id128() { od -A n -N 16 -t x1 /dev/urandom | tr -d ' \n'; }
now_us() { echo "$((${EPOCHREALTIME/./}))"; }

# new_host I: an empty journal directory for host I, with the IDs of a boot
# and of a run of the service.
new_host() {
    local dir="$work/hosts/$1"
    rm -rf "$dir"
    mkdir -p "$dir/journal"
    printf 'host%d %s %s %s %d\n' "$1" "$(id128)" "$(id128)" "$(id128)" "$((1000 + $1))" >"$dir/ids"
}
# entries I [AWK-VARIABLE...]: the entry writer for host I
entries() {
    local name boot machine invocation pid
    read -r name boot machine invocation pid <"$work/hosts/$1/ids"
    awk -v host="$name" -v boot="$boot" -v machine="$machine" -v invocation="$invocation" -v pid="$pid" \
        "${@:2}" -f "$entry_awk"
}
# prefill I COUNT: COUNT entries in host I's journal, written an hour ago
prefill() {
    entries "$1" -v count="$2" -v realtime="$(($(now_us) - 3600000000))" -v monotonic=1000000 |
        "$remote" --split-mode=none --output="$work/hosts/$1/journal/system.journal" - 2>/dev/null
}

# The collector's address on PATH, tunnel or https
listen_ip() { if [[ "$1" == tunnel* ]]; then echo "$collector_tunnel_ip"; else echo "$collector_ip"; fi; }
# the collector's listening option, and the scheme of the hosts' URL
scheme() { if [[ "$1" == *-http ]]; then echo http; else echo https; fi; }

# collectors_up INSTANCES [again]: journal-remote on ports from 19532 on of
# the address of the run's path, each with an output directory of its own,
# as the recipe's units run it; emptied first unless started again.
declare -a collector_pids
collectors_up() {
    local i port
    [[ "${2:-}" == again ]] || rm -rf "$work/collector"
    collector_pids=()
    for ((i = 0; i < $1; i++)); do
        port=$((first_port + i))
        mkdir -p "$work/collector/$port"
        ip netns exec "$collector_ns" "$remote" --listen-"$(scheme "$path")"="$(listen_ip "$path"):$port" \
            --key="$work/certs/journal-collector.key.pem" --cert="$work/certs/journal-collector.pem" \
            --split-mode=host --output="$work/collector/$port/" >>"$work/collector.log" 2>&1 &
        collector_pids+=($!)
    done
    for ((i = 0; i < $1; i++)); do
        wait_for "ip netns exec $collector_ns ss -H -l -t 'sport = :$((first_port + i))' | grep -q ."
    done
}
collectors_down() {
    kill -TERM "${collector_pids[@]}" 2>/dev/null || true
    wait "${collector_pids[@]}" 2>/dev/null || true
}

# uploaders_up HOSTS INSTANCES: host I uploads to the instance I falls to,
# and is started again five seconds after it ended, as the recipe's unit is.
# Not jobs of this shell: they end with their namespaces' processes.
uploaders_up() {
    local i port
    for ((i = 1; i <= $1; i++)); do
        port=$((first_port + (i - 1) % $2))
        rm -f "$work/hosts/$i/state"
        (ip netns exec "$(host_ns "$i")" bash -c 'while :; do "$@" || true; sleep 5; done' uploader \
            "$upload" --url="$(scheme "$path")://$(listen_ip "$path"):$port" --key="$work/certs/host.key.pem" \
            --cert="$work/certs/host.pem" --trust="$work/certs/ca.pem" \
            --directory="$work/hosts/$i/journal" --save-state="$work/hosts/$i/state" \
            >>"$work/hosts/$i/upload.log" 2>&1 &)
    done
}
# in_hosts HOSTS: the processes in the hosts' namespaces but their tunnels'
in_hosts() {
    local i
    for ((i = 1; i <= $1; i++)); do ip netns pids "$(host_ns "$i")"; done |
        while read -r pid; do [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == wireguard-go ]] || echo "$pid"; done
}
uploaders_down() {
    # shellcheck disable=SC2046 # one pid a word
    kill -KILL $(in_hosts "$1") 2>/dev/null || true
    wait_for "[[ -z \"\$(in_hosts $1)\" ]]"
}

# tails WHERE: for each host, by address, its entries in all and the time
# stamp of the newest, from the journal files' headers (n_entries at byte
# 152, tail_entry_realtime at 192): the collector's files (WHERE:
# collector) or the hosts' own journals (hosts). An empty file tells
# nothing, and may be a new one opened in a file's place as journal-remote
# put aside an uncleanly closed one under another name.
tails() {
    local files=("$work"/collector/*/remote-*.journal*)
    [[ "$1" == collector ]] || files=("$work"/hosts/*/journal/*.journal)
    perl -e 'for my $f (@ARGV) {
            my ($a) = $f =~ m{remote-([^/@]+?)(?:@[^/]*)?\.journal~?$};
            # a host by its address on the link, whichever it sent from
            $a =~ s/^10\.77\.0\./198.51.100./ if defined $a;
            $a = "198.51.100." . (10 + $1) if !defined $a && $f =~ m{/hosts/(\d+)/journal/};
            open(my $h, "<", $f) or next; seek($h, 152, 0); read($h, my $b, 48) == 48 or next;
            my ($n, undef, undef, undef, undef, $t) = unpack("Q<6", $b);
            next if $n == 0;
            $count{$a} += $n; $tail{$a} = $t if $t > ($tail{$a} // 0) }
        print "$_ $count{$_} $tail{$_}\n" for sort keys %count' "${files[@]}"
}
# bytes_used: what the collector's files hold, to the end of their last
# object; the files themselves grow in steps of 8 MiB.
bytes_used() {
    perl -e 'for my $f (@ARGV) {
            open(my $h, "<", $f) or next; seek($h, 136, 0); read($h, my $b, 8);
            my $o = unpack("Q<", $b); seek($h, $o + 8, 0); read($h, $b, 8); $used += $o + unpack("Q<", $b) }
        print $used + 0, "\n"' "$work"/collector/*/remote-*.journal*
}

# stored_and_distinct I: the entries the collector stored of host I, and how
# many of them are distinct by the host's boot ID and the entries' two time
# stamps: the same count as the recipe's docs give.
stored_and_distinct() {
    local address
    address="$(host_ip "$1")"
    [[ "$path" != tunnel* ]] || address="$(host_tunnel_ip "$1")"
    journalctl --file="$work/collector/*/remote-${address}[.@]*" _NAMESPACE=sniffer --output=json --output-fields=_BOOT_ID 2>/dev/null |
        jq -r '[._BOOT_ID, .__MONOTONIC_TIMESTAMP, .__REALTIME_TIMESTAMP] | @tsv' |
        awk '!seen[$0]++ { d++ } END { print NR, d + 0 }'
}
# counts HOSTS: stored, distinct, duplicates and lost, of all hosts, against
# each host's written entries in WORK/hosts/I/written.
counts() {
    local i
    for ((i = 1; i <= $1; i++)); do
        echo "$(cat "$work/hosts/$i/written") $(stored_and_distinct "$i")" &
    done | awk '{ w += $1; s += $2; d += $3 } END { printf "%d %d %d %d\n", s, d, s - d, w - d }'
    wait
}

cpu_seconds() {
    local pid total=0 fields
    for pid in "$@"; do
        read -r -a fields 2>/dev/null <"/proc/$pid/stat" || continue
        total=$((total + fields[13] + fields[14]))
    done
    awk -v t="$total" -v k="$clock_ticks" 'BEGIN { printf "%.2f", t / k }'
}
uploader_pids() {
    in_hosts "$1" |
        while read -r pid; do [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == systemd-journal ]] && echo "$pid"; done
}

# wait_for CONDITION: within thirty seconds, or fail.
wait_for() {
    local end=$((SECONDS + 30))
    until eval "$1"; do
        ((SECONDS < end)) || { echo "$0: timed out waiting for: $1" >&2; exit 1; }
        sleep 0.05
    done
}

backlog_csv="$out/fleet-backlog.csv"
live_csv="$out/fleet-live.csv"
echo "instances,hosts,entries_per_host,entries,seconds,entries_per_s,host_entries_per_s_min,host_entries_per_s_max,stored,distinct,duplicates,lost,collector_cpu_s,collector_cpu_s_per_million,uploader_cpu_s_per_million,bytes_per_entry,path,tunnel_cpu_s_per_million" >"$backlog_csv"
echo "hosts,rate_per_host,seconds,outage_s,entries,entries_per_s,stored,distinct,duplicates,lost,collector_cpu_s_per_million,lag_median_s,lag_p90_s,lag_max_s,drain_s,path,tunnel_cpu_s_per_million" >"$live_csv"

# tunnel_cpu: the CPU seconds of the collector's tunnel so far
tunnel_cpu() {
    if [[ "$path" == tunnel* ]]; then
        # shellcheck disable=SC2046 # one pid a word
        cpu_seconds $(tunnel_pid)
    else
        echo 0
    fi
}

# backlog HOSTS INSTANCES: the prefilled journals of HOSTS hosts uploaded at
# once to INSTANCES collectors on the run's path, sampled every 0.2 s until
# all arrived.
backlog() {
    local hosts="$1" instances="$2" per_host=$((entries / $1)) started finished address n t tunnel_before
    echo "backlog: $hosts host(s), $per_host entries each, $instances collector(s), $path ..." >&2
    rule_set "$path"
    tunnel_before="$(tunnel_cpu)"
    collectors_up "$instances"
    started="$(now_us)"
    uploaders_up "$hosts" "$instances"
    declare -A done_at=()
    while ((${#done_at[@]} < hosts)); do
        sleep 0.2
        t="$(now_us)"
        while read -r address n _; do
            [[ -z "${done_at[$address]:-}" ]] && ((n >= per_host)) && done_at[$address]=$((t - started))
        done < <(tails collector)
        ((t - started < 600000000)) || { echo "$0: the backlog did not arrive in 600 s" >&2; exit 1; }
    done
    finished="$(printf '%s\n' "${done_at[@]}" | sort -n | tail -n 1)"
    local collector_cpu uploader_cpu used tunnel
    collector_cpu="$(cpu_seconds "${collector_pids[@]}")"
    tunnel="$(awk -v a="$tunnel_before" -v b="$(tunnel_cpu)" 'BEGIN { print b - a }')"
    # shellcheck disable=SC2046 # one pid a word
    uploader_cpu="$(cpu_seconds $(uploader_pids "$hosts"))"
    uploaders_down "$hosts"
    collectors_down
    used="$(bytes_used)"
    read -r stored distinct duplicates lost < <(counts "$hosts")
    printf '%s\n' "${done_at[@]}" | awk -v i="$instances" -v h="$hosts" -v p="$per_host" -v f="$finished" \
        -v s="$stored" -v d="$distinct" -v u="$duplicates" -v l="$lost" -v c="$collector_cpu" \
        -v uc="$uploader_cpu" -v b="$used" -v path="$path" -v t="$tunnel" '
        { r = p * 1e6 / $1; if (!min || r < min) min = r; if (r > max) max = r }
        END { printf "%d,%d,%d,%d,%.2f,%.0f,%.0f,%.0f,%d,%d,%d,%d,%.2f,%.2f,%.2f,%.0f,%s,%.2f\n", i, h, p, h * p, f / 1e6,
            h * p * 1e6 / f, min, max, s, d, u, l, c, c * 1e6 / s, uc * 1e6 / s, b / s, path, t * 1e6 / s }' >>"$backlog_csv"
}

# live_writers HOSTS RATE SECONDS: a writer for each host appends RATE
# entries a second to its journal for SECONDS, in batches every 50 ms,
# stamped with the time of writing.
live_writers() {
    local i
    for ((i = 1; i <= $1; i++)); do
        new_host "$i"
        echo $(($2 * $3)) >"$work/hosts/$i/written"
        # mawk reads a pipe in blocks unless interactive
        ticks "$2" "$3" | entries "$i" -W interactive |
            "$remote" --split-mode=none --output="$work/hosts/$i/journal/system.journal" - 2>/dev/null &
    done
}
# ticks RATE SECONDS: lines "REALTIME MONOTONIC COUNT" every 50 ms, COUNT
# the entries due since the last, RATE * SECONDS in all.
ticks() {
    local rate="$1" total=$(($1 * $2)) written=0 start now due sleeper monotonic_base
    exec {sleeper}<> <(:)
    start="$(now_us)"
    monotonic_base=$((start - 1000000))
    while ((written < total)); do
        read -r -t 0.05 -u "$sleeper" _ || true
        now="$(now_us)"
        due=$(((now - start) * rate / 1000000 - written))
        ((written + due <= total)) || due=$((total - written))
        ((due > 0)) || continue
        echo "$now $((now - monotonic_base)) $due"
        written=$((written + due))
    done
}

# writing: while a host's journal holds fewer entries than its writer is to
# write (not by process IDs: the machine reuses them soon)
writing() {
    tails hosts | awk -v w="$1" -v h="$2" '$2 >= w { n++ } END { exit n == h }'
}
# arrived: every host's newest entry is on the collector (an uploader sends
# a host's entries in order)
arrived() {
    [[ "$(tails hosts | awk '{ print $1, $3 }')" == "$(awk '{ print $1, $3 }' "$work/tails")" ]]
}

# live HOSTS RATE SECONDS OUTAGE: the writers for SECONDS, the lag sampled
# every half second, until every entry arrived. With an OUTAGE: the
# collector killed a third of the way in, and started again OUTAGE seconds
# later; the drain is the time from then until every entry written before
# it arrived.
live() {
    local hosts="$1" rate="$2" duration="$3" outage="$4" started t killed=0 restarted=0 drain='' cpu_before=0 tunnel_before
    echo "live: $hosts host(s) at $rate entries/s for $duration s, the collector away for $outage s, $path ..." >&2
    rule_set "$path"
    tunnel_before="$(tunnel_cpu)"
    collectors_up 1
    started="$(now_us)"
    live_writers "$hosts" "$rate" "$duration"
    wait_for "[[ -e $work/hosts/$hosts/journal/system.journal ]]"
    uploaders_up "$hosts" 1
    : >"$work/lags"
    while :; do
        sleep 0.5
        t="$(now_us)"
        if ((outage > 0 && !killed && t - started > duration * 1000000 / 3)); then
            cpu_before="$(cpu_seconds "${collector_pids[@]}")"
            kill -KILL "${collector_pids[@]}"
            wait "${collector_pids[@]}" 2>/dev/null || true
            killed="$t"
        elif ((killed && !restarted && t - killed >= outage * 1000000)); then
            tails hosts >"$work/tails-at-restart"
            collectors_up 1 again
            restarted="$(now_us)"
        fi
        tails collector >"$work/tails"
        # how long ago the newest entry of each host on the collector was
        # written, while the writers write, after their first two seconds
        if writing $((rate * duration)) "$hosts" && ((t - started >= 2000000)); then
            awk -v t="$t" '{ printf "%.3f\n", (t - $3) / 1e6 }' "$work/tails" >>"$work/lags"
        fi
        if ((restarted)) && [[ -z "$drain" ]] && awk 'NR == FNR { due[$1] = $3; next }
            $3 >= due[$1] { n++ } END { exit n != length(due) }' "$work/tails-at-restart" "$work/tails"; then
            drain=$((t - restarted))
        fi
        ! writing $((rate * duration)) "$hosts" && arrived && break
        ((t - started < (duration + 600) * 1000000)) || { echo "$0: live entries missing after 600 s" >&2; exit 1; }
    done
    local finished="$t" collector_cpu tunnel
    collector_cpu="$(awk -v a="$cpu_before" -v b="$(cpu_seconds "${collector_pids[@]}")" 'BEGIN { print a + b }')"
    tunnel="$(awk -v a="$tunnel_before" -v b="$(tunnel_cpu)" 'BEGIN { print b - a }')"
    uploaders_down "$hosts"
    collectors_down
    wait
    read -r stored distinct duplicates lost < <(counts "$hosts")
    sort -n "$work/lags" | awk -v h="$hosts" -v r="$rate" -v d="$duration" -v o="$outage" -v s="$stored" \
        -v di="$distinct" -v u="$duplicates" -v l="$lost" -v c="$collector_cpu" -v dr="$drain" \
        -v f="$((finished - started))" -v path="$path" -v t="$tunnel" '
        # a lag of a run too short to sample one is left empty
        function lag(v) { return NR ? sprintf("%.2f", v) : "" }
        { x[NR] = $1 }
        END { p = int(0.9 * NR); if (p < 0.9 * NR) p++
            printf "%d,%d,%d,%d,%d,%.0f,%d,%d,%d,%d,%.2f,%s,%s,%s,%s,%s,%.2f\n", h, r, d, o, h * r * d,
                h * r * d * 1e6 / f, s, di, u, l, c * 1e6 / s, lag(x[int((NR + 1) / 2)]), lag(x[p]), lag(x[NR]),
                dr == "" ? "" : sprintf("%.1f", dr / 1e6), path, t * 1e6 / s }' >>"$live_csv"
}

fleet_up
[[ " $paths " != *" tunnel"* ]] || tunnel_up
certificates
# shellcheck disable=SC2086 # one count a word
largest="$(printf '%s\n' $host_counts | sort -n | tail -n 1)"
for hosts in $host_counts; do
    echo "filling $hosts host journal(s) with $((entries / hosts)) entries each ..." >&2
    for ((i = 1; i <= hosts; i++)); do
        new_host "$i"
        echo $((entries / hosts)) >"$work/hosts/$i/written"
        prefill "$i" $((entries / hosts)) &
        (($(jobs -r | wc -l) < $(nproc))) || wait -n
    done
    wait
    # the uploaders start from the head of the journals each time
    for path in $paths; do backlog "$hosts" 1; done
    if ((hosts == largest)); then
        path="$first_path"
        for instances in $instance_counts; do
            ((instances > 1)) || continue
            backlog "$hosts" "$instances"
        done
    fi
done
for rate in $rates; do
    for path in $paths; do live "$live_hosts" "$rate" "$seconds" 0; done
done
# the outage, at the middle rate: the writers go on through it and after it
path="$first_path"
((outage == 0)) || [[ -z "${rates// /}" ]] ||
    live "$live_hosts" "$(echo "$rates" | awk '{ print $(int((NF + 1) / 2)) }')" $((seconds + outage)) "$outage"

{
    echo "cores: $(nproc)"
    echo "kernel: $(uname -r)"
    echo "cpu: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
    echo "systemd-journal-remote: $(dpkg-query -W -f='${Version}' systemd-journal-remote)"
    echo "entry: $(entries 1 -v count=1 -v realtime=0 -v monotonic=0 | wc -c) bytes in export format, $(entries 1 -v count=1 -v realtime=0 -v monotonic=0 | grep -c =) fields"
    echo "date: $(date -u +%Y-%m-%d)"
} >"$out/fleet-machine.txt"

report=0
"$root/bench/fleet-report.sh" "$out" || report=$?

# Every entry written must be on the collector, duplicates apart, and a
# duplicate only where the collector went away; checked whatever the report
# made of the tables.
awk -F, 'FNR == 1 { next }
    FILENAME ~ /backlog/ && ($10 != $4 || $11 != 0) { bad++ }
    FILENAME ~ /live/ && ($8 != $5 || ($4 == 0 && $9 != 0)) { bad++ }
    END { exit bad > 0 }' "$backlog_csv" "$live_csv" || {
    echo "$0: the collector's entries do not match what the hosts wrote (see MISMATCH above)" >&2
    exit 1
}
((report == 0)) || { echo "$0: the report failed (status $report); the counts above match" >&2; exit "$report"; }
