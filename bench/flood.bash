# shellcheck shell=bash
# Flood helpers for the benchmark scripts, on a lab from scripts/lab.bash.

# flood FRAMES CPUS LOG: h1 sends FRAMES IPv4 ICMP echo replies, which nobody
# answers, as known unicast to h2 across the bridge, from CPUS sender
# threads; prints the number trafgen says it sent.
flood() {
    local frames="$1" cpus="$2" log="$3" frame
    frame="{ eth(da=$(lab_mac h2), sa=$(lab_mac h1)), ipv4(sa=$H1_IP, da=$H2_IP),"
    frame+=" icmpv4(echoreply, id=1, seq=1), fill(0x00, 56) }"
    on h1 trafgen -o eth0 --cpus "$cpus" -n "$frames" -q "$frame" >"$log" 2>&1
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
