#!/usr/bin/env bats
# run-on-bridge, the main process of sniffer.service, in the lab, through
# the bridge's whole life: it waits without a word and without a child while
# the bridge is absent or down, captures while it is up, waits again when it
# goes, and never ends for it; a persistent fault is said once and mended
# by a bridge made anew; signals to it end the sniffer too.

load helpers

: "${RUN_ON_BRIDGE:?set RUN_ON_BRIDGE to the built run-on-bridge (ctest sets it)}"
: "${FAIL_SETFILTER_LIB:?set FAIL_SETFILTER_LIB to the test library (ctest sets it)}"

# start_on_bridge [ENV...]: run-on-bridge, with the sniffer (under env with
# ENV), in the lab namespace.
start_on_bridge() { launch_in_lab "$RUN_ON_BRIDGE" env "$@" "$SNIFFER"; }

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
capturing() { [[ -n "$(children)" ]]; }

# The bridge removed, and made again with its two ports (the hosts keep
# their ends), up unless told DOWN.
remove_bridge() { on lab ip link del "$LAB_BRIDGE"; }
make_bridge() {
    on lab ip link add "$LAB_BRIDGE" type bridge
    on lab ip link set p1 master "$LAB_BRIDGE"
    on lab ip link set p2 master "$LAB_BRIDGE"
    [[ "${1:-}" == DOWN ]] || on lab ip link set "$LAB_BRIDGE" up
}

banners() { grep -c -x "$BANNER" "$OUT" || true; }
at_least_banners() { (($(banners) >= $1)); }
err_lines() { wc -l <"$ERR"; }
at_least_err_lines() { (($(err_lines) >= $1)); }
# cycles_output N: N runs of the banner and one echo's two reports
cycles_output() {
    local i
    for ((i = 0; i < $1; i++)); do banner_and_reports 2; done
}

@test "the bridge absent, made down, up, removed and made again 100 times: silent while away, each run exact, the wrapper never ends" {
    remove_bridge
    start_on_bridge
    still_waiting
    make_bridge DOWN
    still_waiting
    [[ ! -s "$OUT" && ! -s "$ERR" ]]
    on lab ip link set "$LAB_BRIDGE" up
    local cycle
    for ((cycle = 1; cycle <= 100; cycle++)); do
        ((cycle == 1)) || make_bridge
        wait_until at_least_banners "$cycle"
        # the cycle's one echo, as the sentinel: exactly its two reports
        ping_h2 1
        wait_until at_least_reports $((2 * cycle))
        diff -u <(cycles_output "$cycle") "$OUT"
        remove_bridge
        wait_until waiting
        # at most one diagnostic for each removal, and only that one
        (($(err_lines) <= cycle))
        diff -u /dev/null <(grep -v -x "Couldn't capture packets: .*" "$ERR")
    done
    kill -0 "$SNIFFER_PID"
    echo "# 100 cycles: $(err_lines) diagnostic(s) of 100 removals" >&3
}

# flap_bridge N: takes the bridge down and up again N times, as fast as ip
# can.
flap_bridge() {
    on lab sh -c 'i=0; while [ "$i" -lt "$2" ]; do ip link set "$1" down; ip link set "$1" up; i=$((i + 1)); done' \
        sh "$LAB_BRIDGE" "$1"
}

# What the run that wrote the last banner wrote after it, and its reports.
after_last_banner() { sed -n "/^$BANNER\$/h; //!H; \${x;p}" "$OUT"; }
reports_after_last_banner() { after_last_banner | grep -c -x "$REPORT" || true; }
at_least_reports_after_last_banner() { (($(reports_after_last_banner) >= $1)); }
# a_run_captures: the run that wrote the last banner still runs and has
# reported an echo sent after it. A run that met the bridge down before its
# end may have written a banner first: another run then follows, and
# wait_until tries again with that one.
a_run_captures() {
    local child
    [[ "$(tail -n 1 "$OUT")" == "$BANNER" ]] || return 1
    child="$(children)"
    [[ -n "$child" ]] || return 1
    ping_h2 1
    until at_least_reports_after_last_banner 2; do
        [[ "$(children)" == "$child" ]] || return 1
        sleep 0.05
    done
    [[ "$(children)" == "$child" ]]
}

@test "a bridge flapping at full speed: the wrapper follows it, says nothing of its own, and captures once it stays up" {
    learn_hosts
    on lab ip link set "$LAB_BRIDGE" down
    start_on_bridge
    still_waiting
    # the runs it starts meanwhile find the bridge up, or meet it down
    # before their capture begins and end; a run that has begun goes on
    flap_bridge 1000
    wait_until a_run_captures
    ping_h2 2
    wait_until at_least_reports_after_last_banner 6
    diff -u <(banner_and_reports 6) <(after_last_banner)
    # the runs that met it down said only that, and the wrapper nothing
    diff -u /dev/null <(grep -v "^Couldn't [a-z ]*: .*\(is not up\|is down\)$" "$ERR")
    kill -0 "$SNIFFER_PID"
    echo "# 1000 flaps: $(banners) run(s) began to capture, $(err_lines) met it down" >&3
}

@test "events lost while a fault holds (ENOBUFS): the bridge may have gone down and up, and the wrapper tries again" {
    local fault="$BATS_TEST_TMPDIR/fault"
    touch "$fault"
    learn_hosts
    start_on_bridge LD_PRELOAD="$(preload "$FAIL_SETFILTER_LIB")" PCAP_FAIL_WHILE="$fault"
    wait_until at_least_err_lines 1
    wait_until waiting
    on lab ip link add x1 type veth peer name x2
    kill -STOP "$SNIFFER_PID"
    # more link events than the stopped wrapper's socket holds, and then
    # the bridge's own, for which the socket has no room left
    on lab ip -batch <(for ((i = 0; i < 3000; i++)); do echo "link set x1 mtu $((1300 + i % 100))"; done)
    rm "$fault"
    on lab ip link set "$LAB_BRIDGE" down
    on lab ip link set "$LAB_BRIDGE" up
    kill -CONT "$SNIFFER_PID"
    DEADLINE_SECONDS=20 wait_until banner_written
    expect_reports_after_fault
}

# expect_reports_after_fault: the run that captures reports the sentinel
# exactly, and the fault was said once.
expect_reports_after_fault() {
    ping_h2 1
    wait_until at_least_reports 2
    diff -u <(banner_and_reports 2) "$OUT"
    [[ "$(cat "$ERR")" == "Couldn't install filter icmp: "?* && "$(err_lines)" -eq 1 ]]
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

@test "a persistent fault with the bridge there: said once, retried only when the bridge is made anew or down and up, spaced; mended, capture resumes" {
    local fault="$BATS_TEST_TMPDIR/fault" lines
    touch "$fault"
    learn_hosts
    start_on_bridge LD_PRELOAD="$(preload "$FAIL_SETFILTER_LIB")" PCAP_FAIL_WHILE="$fault"
    wait_until at_least_err_lines 1
    # the fault said once; other links' events wake it, and it stays quiet
    still_waiting
    [[ "$(cat "$ERR")" == "Couldn't install filter icmp: "?* && "$(err_lines)" -eq 1 && ! -s "$OUT" ]]
    # taken down and up: one more try, and no other, however often
    for ((i = 0; i < 20; i++)); do
        on lab ip link set "$LAB_BRIDGE" down
        on lab ip link set "$LAB_BRIDGE" up
    done
    DEADLINE_SECONDS=20 wait_until at_least_err_lines 2
    still_waiting
    (($(err_lines) == 2))
    # mended, and the bridge made anew: the next try captures
    rm "$fault"
    remove_bridge
    make_bridge
    DEADLINE_SECONDS=20 wait_until banner_written
    ping_h2 1
    wait_until at_least_reports 2
    diff -u <(banner_and_reports 2) "$OUT"
    lines="$(sort -u "$ERR")"
    [[ "$lines" == "Couldn't install filter icmp: "?* && "$(wc -l <<<"$lines")" -eq 1 && "$(err_lines)" -eq 2 ]]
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
# run-on-bridge, the child of perl, and the sniffer, its child
the_wrapper() { pgrep -x run-on-bridge -P "$SNIFFER_PID"; }
the_sniffer() { pgrep -x sniffer -P "$(the_wrapper)"; }
wrapper_started() { [[ -n "$(the_wrapper)" ]]; }
no_process() { ! kill -0 "$1" 2>/dev/null; }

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

@test "SIGTERM or SIGINT to run-on-bridge alone ends the sniffer too, and then itself by that signal; a SIGKILL ends the sniffer by SIGTERM" {
    local signal sniffer
    for signal in TERM INT KILL; do
        start_reporting_end
        wait_until banner_written
        sniffer="$(the_sniffer)"
        kill -s "$signal" "$(the_wrapper)"
        wait_for_sniffer_exit
        wait_until no_process "$sniffer"
        diff -u <(echo "signal $(kill -l "$signal")") "$HOW"
        [[ ! -s "$ERR" ]]
    done
    # and while it waits, with no sniffer
    remove_bridge
    for signal in TERM INT; do
        start_reporting_end
        wait_until wrapper_started
        kill -s "$signal" "$(the_wrapper)"
        wait_for_sniffer_exit
        diff -u <(echo "signal $(kill -l "$signal")") "$HOW"
        [[ ! -s "$OUT" && ! -s "$ERR" ]]
    done
}
