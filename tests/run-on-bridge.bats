#!/usr/bin/env bats
# run-on-bridge, the main process of sniffer.service on hosts with udev, in
# the lab: it waits without a word and without a process of its own for the
# bridge to be up, waits again when the bridge went down before the capture
# began, ends cleanly when the bridge goes, ends by the signal that ended the
# sniffer, and passes any other end of the sniffer on.

load helpers

: "${RUN_ON_BRIDGE:?set RUN_ON_BRIDGE to the built run-on-bridge (ctest sets it)}"

# start_on_bridge: run-on-bridge, with the sniffer, in the lab namespace.
start_on_bridge() { launch_in_lab "$RUN_ON_BRIDGE" "$SNIFFER"; }

# children: the processes that run-on-bridge started and that still run.
children() { cat "/proc/$SNIFFER_PID/task/$SNIFFER_PID/children" 2>/dev/null || true; }
# waiting: run-on-bridge sleeps, in the kernel, with no process of its own
# (no sniffer, no poll of the bridge's state)
waiting() { [[ "$(awk '{ print $3 }' "/proc/$SNIFFER_PID/stat")" == S && -z "$(children)" ]]; }
# still_waiting: the same, after link events of other links (a port of the
# bridge taken down and up), each of which wakes it to look again
still_waiting() {
    wait_until waiting
    on lab ip link set p1 down
    on lab ip link set p1 up
    wait_until waiting
}

@test "a bridge that is down: nothing written and still waiting while it stays down, capture once it is up" {
    learn_hosts
    on lab ip link set "$LAB_BRIDGE" down
    start_on_bridge
    still_waiting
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
    still_waiting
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

# flap_bridge: takes the bridge down and up again and again, as fast as ip
# can, until the test ends (lab_down ends every process in the lab).
flap_bridge() {
    on lab sh -c 'while :; do ip link set "$1" down; ip link set "$1" up; done' sh "$LAB_BRIDGE" \
        >/dev/null 2>&1 3>&- &
}
# stop_run: ends run-on-bridge and then the sniffer, by their ids, as
# systemd's stop ends both.
stop_run() {
    local sniffer
    sniffer="$(children)"
    kill -TERM "$SNIFFER_PID"
    wait_until sniffer_exited
    wait "$SNIFFER_PID" 2>/dev/null || true
    SNIFFER_PID="$sniffer"
    kill -TERM "$SNIFFER_PID"
    wait_until sniffer_exited
    SNIFFER_PID=
}

@test "a bridge flapping fast: every start captures in the end, none ends; a run that met it down only says so" {
    local start met=0
    flap_bridge
    for ((start = 1; start <= 20; start++)); do
        start_on_bridge
        wait_until banner_written
        ! sniffer_exited
        # what each sniffer that found the bridge down before its capture
        # began said: its one set-up diagnostic ("That device is not up" when
        # it opened the bridge, "Network is down" when it installed the
        # filter), and nothing of run-on-bridge's own
        diff -u /dev/null <(grep -v "^Couldn't [a-z ]*: .*\(is not up\|is down\)$" "$ERR")
        met=$((met + $(wc -l <"$ERR")))
        stop_run
    done
    echo "# 20 starts on a flapping bridge: $met run(s) of the sniffer met it down and were followed by another" >&3
}

@test "/sys/class/net hidden: run-on-bridge asks the kernel itself, and captures" {
    learn_hosts
    ip netns exec "$LAB_NS" unshare --mount --propagation=private \
        sh -c 'mount -t tmpfs hidden /sys/class/net && exec env --default-signal "$@"' sh "$RUN_ON_BRIDGE" "$SNIFFER" \
        >"$OUT" 2>"$ERR" 3>&- &
    SNIFFER_PID=$!
    wait_until banner_written
    ping_h2 1
    expect_reports 2
}

# start_reporting_end: run-on-bridge with the sniffer, in the lab, under a
# parent that writes how it ended, "exit N" or "signal N", to $HOW; and no
# core of the sniffer's on the test's machine.
start_reporting_end() {
    HOW="$BATS_TEST_TMPDIR/how"
    rm -f "$HOW"
    cat >"$BATS_TEST_TMPDIR/report-end" <<'EOF_PERL'
my $how = shift;
system { $ARGV[0] } @ARGV;
open my $out, ">", $how or die "$how: $!";
print $out (($? & 127) ? "signal " . ($? & 127) : "exit " . ($? >> 8)), "\n";
EOF_PERL
    # A sanitizer build's sniffer would catch the SIGSEGV sent to it and exit
    # 1 with its report: it is told to leave that signal to its default.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0" \
        launch_in_lab bash -c 'ulimit -c 0; exec "$@"' sh perl "$BATS_TEST_TMPDIR/report-end" "$HOW" "$RUN_ON_BRIDGE" "$SNIFFER"
}
# the sniffer's process: the child of run-on-bridge, the child of perl
the_sniffer() { pgrep -x sniffer -P "$(pgrep -P "$SNIFFER_PID")"; }

@test "the sniffer ended by a signal: run-on-bridge ends by the same signal, without a core of its own, and says so" {
    local signal
    for signal in TERM INT SEGV ABRT; do
        start_reporting_end
        wait_until banner_written
        kill -s "$signal" "$(the_sniffer)"
        wait_for_sniffer_exit
        diff -u <(echo "signal $(kill -l "$signal")") "$HOW"
        grep -q -x "run-on-bridge: $SNIFFER was ended by signal $(kill -l "$signal") (.*)" "$ERR"
    done
}
