#!/usr/bin/env bats
# Set-up failures and the end of the capture: one diagnostic line on
# stderr, nothing more on stdout, exit status 2.

load helpers

NOBODY=65534

# expect_failure PREFIX: the last run wrote nothing to stdout and exactly one
# stderr line, PREFIX followed by libpcap's own text, and exited with 2.
expect_failure() {
    [[ "$status" -eq 2 ]] || { echo "exit status $status, expected 2" >&2; return 1; }
    [[ -z "$output" ]] || { echo "unexpected stdout: $output" >&2; return 1; }
    [[ "${#stderr_lines[@]}" -eq 1 ]] || { echo "expected one stderr line: $stderr" >&2; return 1; }
    [[ "$stderr" == "$1"?* ]] || { echo "stderr '$stderr' is not '$1' and a message" >&2; return 1; }
}

# A copy of the binary that an unprivileged user can reach and run.
unprivileged_copy() {
    local dir
    dir="$(mktemp -d)"
    chmod 755 "$dir"
    install -m 755 "$SNIFFER" "$dir/sniffer"
    echo "$dir/sniffer"
}


@test "a missing interface: one diagnostic, exit 2" {
    run --separate-stderr on h1 "$SNIFFER"
    expect_failure "Couldn't open device: "
    [[ "$stderr" == *"$LAB_BRIDGE"* ]]
}

@test "an unprivileged user without capabilities: one diagnostic, exit 2" {
    local copy
    copy="$(unprivileged_copy)"
    run --separate-stderr on lab setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups "$copy"
    rm -r "$(dirname "$copy")"
    expect_failure "Couldn't open device: "
}

@test "an unprivileged user holding CAP_NET_RAW alone captures" {
    local copy
    copy="$(unprivileged_copy)"
    learn_hosts
    start_in_lab setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups \
        --inh-caps=-all,+net_raw --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw "$copy"
    ping_h2 2
    expect_reports 4
    rm -r "$(dirname "$copy")"
}

@test "a filter libpcap cannot compile: one diagnostic naming the expression, exit 2" {
    run --separate-stderr on lab env LD_PRELOAD="$(preload "$FAIL_COMPILE_LIB")" "$SNIFFER"
    expect_failure "Couldn't parse filter icmp: "
}

@test "a filter libpcap cannot install: one diagnostic naming the expression, exit 2" {
    run --separate-stderr on lab env LD_PRELOAD="$(preload "$FAIL_SETFILTER_LIB")" "$SNIFFER"
    expect_failure "Couldn't install filter icmp: "
}

@test "the interface vanishing during capture: one diagnostic, exit 2, reports kept" {
    learn_hosts
    start_sniffer
    ping_h2 1
    wait_until at_least_reports 2
    on lab ip link del "$LAB_BRIDGE"
    wait_for_sniffer_exit
    [[ "$STATUS" -eq 2 ]]
    diff -u <(printf '%s\n' "$BANNER" "$REPORT" "$REPORT") "$OUT"
    [[ "$(cat "$ERR")" == "Couldn't capture packets: "?* ]]
    [[ "$(wc -l <"$ERR")" -eq 1 ]]
}
