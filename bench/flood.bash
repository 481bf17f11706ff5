# shellcheck shell=bash
# Helpers shared by the benchmark scripts, on a lab from scripts/lab.bash.

# bench_lab_up: makes the lab and the scratch directory WORK, both removed on
# exit, and lets the bridge learn both hosts.
bench_lab_up() {
    work="$(mktemp -d)"
    trap 'lab_down; rm -rf "$work"' EXIT
    lab_up
    on h1 ping -q -c 1 -W 2 "$H2_IP" >/dev/null
}

# start_consumer NAME CMD...: runs CMD in the lab namespace with default
# signal dispositions, output to WORK/NAME.out and .err; its pid in pid[NAME].
declare -A pid
start_consumer() {
    local name="$1"
    shift
    ip netns exec "$LAB_NS" env --default-signal "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid[$name]=$!
}

# wait_for CONDITION...: every condition within ten seconds, or fail.
wait_for() {
    local condition end=$((SECONDS + 10))
    for condition in "$@"; do
        until eval "$condition"; do
            ((SECONDS < end)) || { echo "$0: timed out waiting for: $condition" >&2; exit 1; }
            sleep 0.05
        done
    done
}

# flood FRAMES CPUS LOG [PPS]: h1 sends FRAMES IPv4 ICMP echo replies, which
# nobody answers, as known unicast to h2 across the bridge, from CPUS sender
# processes, as fast as they can or at PPS frames a second in all; prints
# the number trafgen says it sent.
flood() {
    local frames="$1" cpus="$2" log="$3" pps="${4:-}" frame rate=()
    frame="{ eth(da=$(lab_mac h2), sa=$(lab_mac h1)), ipv4(sa=$H1_IP, da=$H2_IP),"
    frame+=" icmpv4(echoreply, id=1, seq=1), fill(0x00, 56) }"
    [[ -z "$pps" ]] || rate=(--rate "${pps}pps")
    on h1 trafgen -o eth0 --cpus "$cpus" -n "$frames" "${rate[@]}" -q "$frame" >"$log" 2>&1
    # its summary lines begin with a carriage return
    tr -d '\r' <"$log" | awk '/packets outgoing/ { print $1 }'
}

lab_mac() { on "$1" cat /sys/class/net/eth0/address; }

# lines FILE: its number of lines, without starting a process.
lines() {
    local all
    mapfile -t all <"$1"
    echo "${#all[@]}"
}

# wait_until_quiet FILE...: until none of the files has gained a line for
# three seconds, three times libpcap's buffer timeout, so that the consumers
# writing them have drained their capture buffers.
wait_until_quiet() {
    local before now quiet=0 file
    before="$(for file in "$@"; do lines "$file"; done)"
    while ((quiet < 6)); do
        sleep 0.5
        now="$(for file in "$@"; do lines "$file"; done)"
        if [[ "$now" == "$before" ]]; then quiet=$((quiet + 1)); else quiet=0; fi
        before="$now"
    done
}
