#!/usr/bin/env bats
# What is reported: one line for every IPv4 ICMP frame that crosses the
# bridge, nothing for anything else.

load helpers

@test "the banner comes first, then one report per ICMP frame of a unicast exchange" {
    learn_hosts
    start_sniffer
    ping_h2 5
    expect_reports 10
}

@test "arguments change nothing" {
    learn_hosts
    start_sniffer -i lo -c 1 --help icmp6 extra
    ping_h2 3
    expect_reports 6
}

@test "an ICMP error is reported: a UDP probe to a closed port draws one" {
    learn_hosts
    start_sniffer
    on h1 socat -u - "UDP:$H2_IP:9" <<<"probe"
    expect_reports 1
}

@test "ICMPv6 is not reported" {
    on h1 ping -6 -q -n -c 1 -W 2 "$H2_IP6" >/dev/null
    start_sniffer
    on h1 ping -6 -q -n -c 3 -i 0.2 -W 2 "$H2_IP6" >/dev/null
    expect_reports 0
}

@test "TCP is not reported" {
    learn_hosts
    on h2 socat -u TCP-LISTEN:5000,reuseaddr OPEN:/dev/null >/dev/null 2>&1 3>&- &
    start_sniffer
    wait_until on h1 socat -u OPEN:/dev/null "TCP:$H2_IP:5000"
    # a closed port answers with a reset, which is TCP too
    run ! on h1 socat -u OPEN:/dev/null "TCP:$H2_IP:5001"
    expect_reports 0
}

@test "UDP to a listener is not reported" {
    learn_hosts
    on h2 socat -u UDP-RECV:5000 OPEN:/dev/null >/dev/null 2>&1 3>&- &
    wait_until udp_port_bound h2 5000
    start_sniffer
    for _ in 1 2 3; do on h1 socat -u - "UDP:$H2_IP:5000" <<<"probe"; done
    expect_reports 0
}

@test "ARP is not reported" {
    start_sniffer
    # nothing is resolved yet in a new lab: the sentinel's echo request
    # waits for an ARP request and reply, which the sniffer sees first
    expect_reports 0
}

@test "a fragmented echo is reported once per fragment" {
    learn_hosts
    start_sniffer
    # 3000 bytes of payload on a 1500 byte MTU: three fragments each way
    ping_h2 1 -s 3000 -M dont
    expect_reports 6
}

@test "a frame longer than the snapshot length is reported once" {
    LAB_MTU=9000
    lab_down
    lab_up "$LAB_MTU"
    learn_hosts
    start_sniffer
    # 8942-byte frames, unfragmented, beyond the 8192 bytes libpcap keeps
    ping_h2 2 -s 8900 -M do
    expect_reports 4
}

@test "a reader of a pipe gets each report as it happens" {
    learn_hosts
    start_sniffer_into_pipe
    ping_h2 2
    expect_reports 4
}

udp_port_bound() { on "$1" ss -H -u -l -n "sport = :$2" | grep -q .; }

# Started without some of its standard descriptors, as a careless service
# wrapper may start it, the program must not let its packet socket take
# their numbers: whatever it writes would go out onto the bridge.

@test "started with stdin and stdout closed: nothing is sent onto the bridge" {
    learn_hosts
    watch_h2
    ip netns exec "$LAB_NS" env --default-signal "$SNIFFER" <&- >&- 2>"$ERR" 3>&- &
    SNIFFER_PID=$!
    wait_until holds_a_socket
    ping_h2 2
    expect_no_foreign_frames_at_h2
    kill -0 "$SNIFFER_PID"
    [[ ! -s "$ERR" ]]
}

@test "started with stdin and stderr closed: the reports arrive, nothing is sent onto the bridge" {
    learn_hosts
    watch_h2
    ip netns exec "$LAB_NS" env --default-signal "$SNIFFER" <&- >"$OUT" 2>&- 3>&- &
    SNIFFER_PID=$!
    wait_until banner_written
    ping_h2 2
    expect_reports 4
    expect_no_foreign_frames_at_h2
}

@test "started with stdin and stderr closed, stdout on a full device: the diagnostic is not sent" {
    learn_hosts
    watch_h2
    ip netns exec "$LAB_NS" env --default-signal "$SNIFFER" <&- >/dev/full 2>&- 3>&- &
    SNIFFER_PID=$!
    wait_for_sniffer_exit
    [[ "$STATUS" -eq 2 ]]
    expect_no_foreign_frames_at_h2
}
