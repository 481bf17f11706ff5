#!/usr/bin/env bats
# run-on-bridge, the main process of sniffer.service on hosts with udev, in
# the lab: it waits without a word for the bridge to be up, ends cleanly
# when the bridge goes, and passes any other end of the sniffer on.

load helpers

RUN_ON_BRIDGE="$TESTS_DIR/../packaging/run-on-bridge"

# start_on_bridge: run-on-bridge, with the sniffer, in the lab namespace.
start_on_bridge() { launch_in_lab "$RUN_ON_BRIDGE" "$SNIFFER"; }

# waited_twice: run-on-bridge has gone to sleep for the bridge at least
# twice since this was first asked, so that it has looked at the bridge and
# found it down more than once.
waited_twice() {
    local sleeper
    sleeper="$(pgrep -P "$SNIFFER_PID" -x sleep || true)"
    [[ -n "$sleeper" && "$sleeper" != "${FIRST_SLEEPER:=$sleeper}" ]]
}

@test "a bridge that is down: nothing written and still waiting while it stays down, capture once it is up" {
    learn_hosts
    on lab ip link set "$LAB_BRIDGE" down
    start_on_bridge
    wait_until waited_twice
    ! sniffer_exited
    [[ ! -s "$OUT" && ! -s "$ERR" ]]
    on lab ip link set "$LAB_BRIDGE" up
    wait_until banner_written
    ping_h2 2
    expect_reports 4
}

@test "the bridge removed during capture: the run's diagnostic, then a clean end" {
    learn_hosts
    start_on_bridge
    wait_until banner_written
    ping_h2 1
    wait_until at_least_reports 2
    on lab ip link del "$LAB_BRIDGE"
    wait_for_sniffer_exit
    [[ "$STATUS" -eq 0 ]]
    expect_capture_failure 2
}

@test "the bridge removed while it is down and waited for: a clean end, without a word" {
    on lab ip link set "$LAB_BRIDGE" down
    start_on_bridge
    wait_until waited_twice
    on lab ip link del "$LAB_BRIDGE"
    wait_for_sniffer_exit
    [[ "$STATUS" -eq 0 && ! -s "$OUT" && ! -s "$ERR" ]]
}

@test "no bridge at all: a clean end at once, without a word" {
    run --separate-stderr on h1 "$RUN_ON_BRIDGE" "$SNIFFER"
    [[ "$status" -eq 0 && -z "$output" && -z "$stderr" ]]
}

@test "a failure with the bridge there is passed on: the sniffer's status and its one diagnostic" {
    : "${FAIL_SETFILTER_LIB:?set FAIL_SETFILTER_LIB to the test library (ctest sets it)}"
    run --separate-stderr on lab "$RUN_ON_BRIDGE" env LD_PRELOAD="$(preload "$FAIL_SETFILTER_LIB")" "$SNIFFER"
    [[ "$status" -eq 2 && -z "$output" ]]
    [[ "$stderr" == "Couldn't install filter icmp: "?* && "${#stderr_lines[@]}" -eq 1 ]]
}
