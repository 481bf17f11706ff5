#!/usr/bin/env bats
# Set-up failures and the end of the capture: one diagnostic line on
# stderr, nothing more on stdout, exit status 2.

load helpers

# Without them the preload would change nothing, and the run would capture
# until its deadline instead of failing.
: "${FAIL_COMPILE_LIB:?set FAIL_COMPILE_LIB and FAIL_SETFILTER_LIB to the test libraries (ctest sets them)}"
: "${FAIL_SETFILTER_LIB:?set FAIL_SETFILTER_LIB to the test library (ctest sets it)}"

NOBODY=65534

# expect_failure PREFIX: the last run wrote nothing to stdout and exactly one
# stderr line, PREFIX followed by libpcap's own text, and exited with 2.
expect_failure() {
    [[ "$status" -eq 2 ]] || { echo "exit status $status, expected 2" >&2; return 1; }
    [[ -z "$output" ]] || { echo "unexpected stdout: $output" >&2; return 1; }
    [[ "${#stderr_lines[@]}" -eq 1 ]] || { echo "expected one stderr line: $stderr" >&2; return 1; }
    [[ "$stderr" == "$1"?* ]] || { echo "stderr '$stderr' is not '$1' and a message" >&2; return 1; }
}

teardown() {
    lab_teardown
    [[ -z "${COPY:-}" ]] || rm -r "$(dirname "$COPY")"
    [[ -z "${SMALL_FS:-}" ]] || umount "$SMALL_FS"
}

# Sets COPY to a copy of the binary that an unprivileged user can reach and
# run, outside the test's own directory, which only root may enter.
make_unprivileged_copy() {
    COPY="$(mktemp -d)/sniffer"
    chmod 755 "$(dirname "$COPY")"
    install -m 755 "$SNIFFER" "$COPY"
}


@test "a missing interface: one diagnostic, exit 2" {
    run --separate-stderr on h1 "$SNIFFER"
    expect_failure "Couldn't open device: "
    [[ "$stderr" == *"$LAB_BRIDGE"* ]]
}

@test "an unprivileged user without capabilities: one diagnostic, exit 2" {
    make_unprivileged_copy
    run --separate-stderr on lab setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups "$COPY"
    expect_failure "Couldn't open device: "
}

# captures_as_nobody SETPRIV-OPTION...: the copy of the binary, run as an
# unprivileged user, reports a ping exchange.
captures_as_nobody() {
    learn_hosts
    start_in_lab setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups "$@" "$COPY"
    ping_h2 2
    expect_reports 4
}

@test "an unprivileged user holding CAP_NET_RAW alone as an ambient capability captures" {
    make_unprivileged_copy
    captures_as_nobody --inh-caps=-all,+net_raw --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw
}

@test "an unprivileged user running a binary given cap_net_raw+ep captures" {
    make_unprivileged_copy
    setcap cap_net_raw+ep "$COPY"
    captures_as_nobody --bounding-set=-all,+net_raw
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
    expect_capture_failure 2
}

# A report that cannot be written ends the run with a diagnostic, rather
# than losing this report and every later one in silence.

# expect_write_failure WHAT REASON: the sniffer ended with status 2 and one
# stderr line saying that writing WHAT failed, and why.
expect_write_failure() {
    wait_for_sniffer_exit
    [[ "$STATUS" -eq 2 ]] || { echo "exit status $STATUS, expected 2" >&2; return 1; }
    diff -u <(echo "Couldn't write $1: $2") "$ERR"
}

@test "standard output on a full device: one diagnostic, exit 2" {
    ip netns exec "$LAB_NS" env --default-signal "$SNIFFER" >/dev/full 2>"$ERR" 3>&- &
    SNIFFER_PID=$!
    expect_write_failure banner "No space left on device"
}

@test "standard output on a file system that fills up: whole lines up to the failing one, exit 2" {
    SMALL_FS="$BATS_TEST_TMPDIR/small"
    mkdir "$SMALL_FS"
    mount -t tmpfs -o size=4k tmpfs "$SMALL_FS"
    OUT="$SMALL_FS/stdout"
    learn_hosts
    start_sniffer
    # 4 KiB hold the banner and 311 reports; the next one is cut short
    on h1 ping -q -n -c 200 -i 0.002 -W 2 "$H2_IP" >/dev/null
    expect_write_failure report "No space left on device"
    [[ "$(stat -c %s "$OUT")" -eq 4096 ]]
    diff -u <(banner_and_reports 311; printf 'Got a pa') "$OUT"
}

@test "standard output a pipe whose reader has gone, SIGPIPE ignored: one diagnostic, exit 2" {
    learn_hosts
    mkfifo "$BATS_TEST_TMPDIR/pipe"
    head -n 1 "$BATS_TEST_TMPDIR/pipe" >"$OUT" 3>&- &
    local reader=$!
    ip netns exec "$LAB_NS" env --default-signal --ignore-signal=PIPE "$SNIFFER" \
        >"$BATS_TEST_TMPDIR/pipe" 2>"$ERR" 3>&- &
    SNIFFER_PID=$!
    wait "$reader"
    banner_written
    ping_h2 1
    expect_write_failure report "Broken pipe"
}
