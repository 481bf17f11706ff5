#!/usr/bin/env bats
# run-on-bridge, the main process of sniffer.service, in the lab, through
# the bridge's whole life: it waits without a word and without a child while
# the bridge is absent or down, captures while it is up, waits again when it
# goes, and never ends for it; a persistent fault is said once and mended
# by a bridge made anew, and tried no more than once in 10 s whatever the
# bridge does; the bridge is followed by its name; the sniffer's standard
# error is passed on in bounded lines; other links' events never wake it;
# its status is told without ever blocking it, and tells what is true;
# signals to it end the sniffer too.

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
# bridge taken down and up), which its socket filter keeps away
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
    # a try that met it down is followed by the next no sooner than 10 s
    # after it
    DEADLINE_SECONDS=20 wait_until a_run_captures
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
    kill -STOP "$SNIFFER_PID"
    # more of the bridge's events than the stopped wrapper's socket holds
    # (MTU changes, the bridge up all along), and then its going down and
    # up, for which the socket has no room left
    on lab ip -batch <(for ((i = 0; i < 3000; i++)); do echo "link set $LAB_BRIDGE mtu $((1300 + i % 100))"; done)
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

# start_reporting_end [SNIFFER]: run-on-bridge with the sniffer, in the lab, under a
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
        launch_in_lab bash -c 'ulimit -c 0; exec "$@"' sh perl "$BATS_TEST_TMPDIR/report-end" "$HOW" "$RUN_ON_BRIDGE" "${1:-$SNIFFER}"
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

# The unit's status, as systemd would get it: a listener on an abstract
# socket in the lab namespace (no file, no permission to give) writes each
# notice to $NOTICES, one a line. With FULL, it first fills its queue from
# sockets of its own and then never reads: a notify socket that takes
# nothing.
listen_for_notices() {
    NOTICES="$BATS_TEST_TMPDIR/notices"
    NOTIFY_SOCKET="@$LAB_PREFIX-notify"
    export NOTIFY_SOCKET
    : >"$NOTICES"
    cat >"$BATS_TEST_TMPDIR/listen" <<'EOF_PERL'
use strict; use warnings; use Socket; use Errno qw(EAGAIN);
my ($name, $full, $notices) = @ARGV;
my $address = pack_sockaddr_un("\0$name");
my $listener;
socket($listener, AF_UNIX, SOCK_DGRAM, 0) and bind($listener, $address) or die "$name: $!";
open my $out, ">>", $notices or die "$notices: $!";
$out->autoflush(1);
if ($full) {
    my @fillers;
    for (;;) {
        socket(my $filler, AF_UNIX, SOCK_DGRAM, 0) or die "socket: $!";
        push @fillers, $filler;
        my $sent = 0;
        $sent++ while send($filler, "FILLER=1", MSG_DONTWAIT, $address);
        $! == EAGAIN or die "send: $!";
        last if $sent == 0;
    }
    print $out "full\n";
    sleep;
}
print $out "listening\n";
while (defined recv($listener, my $notice, 65536, 0)) { $notice =~ s/\n/\\n/g; print $out "$notice\n"; }
EOF_PERL
    on lab perl "$BATS_TEST_TMPDIR/listen" "$LAB_PREFIX-notify" "${1:-}" "$NOTICES" 3>&- &
    wait_until grep -q -x -e listening -e full "$NOTICES"
}
statuses() { grep -c 'STATUS=' "$NOTICES" || true; }
# status_is TEXT: the last status told is TEXT
status_is() { [[ "$(grep -o 'STATUS=.*' "$NOTICES" | tail -n 1)" == "STATUS=$1" ]]; }

# stand_in SCRIPT: a sniffer that runs the shell SCRIPT
stand_in() {
    printf '#!/bin/sh\n%s\n' "$1" >"$BATS_TEST_TMPDIR/stand-in"
    chmod 755 "$BATS_TEST_TMPDIR/stand-in"
    echo "$BATS_TEST_TMPDIR/stand-in"
}

# flap_for SECONDS: takes the bridge down and up, as fast as ip can, for
# SECONDS.
flap_for() {
    on lab sh -c 'end=$(($(date +%s) + $2)); while [ "$(date +%s)" -lt "$end" ]; do ip link set "$1" down; ip link set "$1" up; done' \
        sh "$LAB_BRIDGE" "$1"
}

@test "a persistent fault while the bridge flaps: one try in 10 s, and the status told at most four times a second" {
    local sniffer seconds=12 cases=(
        # the fault, and how the sniffer is run
        "a stand-in that fails after 50 ms|stand-in"
        "the sniffer without CAP_NET_RAW|no-net-raw"
    )
    for case in "${cases[@]}"; do
        lab_teardown
        setup
        listen_for_notices
        if [[ "${case#*|}" == stand-in ]]; then
            sniffer="$(stand_in "sleep 0.05; echo \"Couldn't open device: x\" >&2; exit 2")"
            launch_in_lab "$RUN_ON_BRIDGE" "$sniffer"
        else
            launch_in_lab "$RUN_ON_BRIDGE" setpriv --bounding-set=-net_raw "$SNIFFER"
        fi
        flap_for "$seconds"
        echo "# ${case%|*}: $(err_lines) line(s), $(statuses) status(es) in ${seconds} s of flapping" >&3
        ((($(err_lines) >= 1 && $(err_lines) <= 2) && $(statuses) <= 4 * seconds + 2))
        diff -u /dev/null <(grep -v "^Couldn't open device: " "$ERR")
        kill -0 "$SNIFFER_PID"
    done
}

# rename_bridge NAME: the bridge renamed NAME, as the kernel allows of a
# link that is up; and back: a bridge NAME renamed the bridge's name.
rename_bridge() { on lab ip link set "$LAB_BRIDGE" name "$1"; }
rename_to_bridge() { on lab ip link set "$1" name "$LAB_BRIDGE"; }

@test "the bridge renamed: its capture ends, as on a removal; a bridge renamed into its name is captured, exactly" {
    learn_hosts
    listen_for_notices
    start_on_bridge
    wait_until banner_written
    ping_h2 1
    wait_until at_least_reports 2
    rename_bridge br-x
    wait_until waiting
    wait_until status_is "Waiting for $LAB_BRIDGE to appear"
    # over the renamed bridge: no report
    ping_h2 1
    # a new bridge, its ports the old one's, first named otherwise
    on lab ip link add br-y type bridge
    on lab ip link set p1 master br-y
    on lab ip link set p2 master br-y
    on lab ip link set br-y up
    rename_to_bridge br-y
    wait_until at_least_banners 2
    wait_until status_is "Capturing on $LAB_BRIDGE"
    ping_h2 1
    wait_until at_least_reports 4
    diff -u <(cycles_output 2) "$OUT"
    diff -u <(echo "run-on-bridge: $LAB_BRIDGE was renamed br-x: its capture ends") "$ERR"
}

@test "the sniffer's standard error: a line cut at 4096 bytes, 300 MB without a newline in bounded memory" {
    local sniffer
    sniffer="$(stand_in "head -c 300000000 /dev/zero | tr '\\0' x >&2; echo >&2; echo \"Couldn't open device: x\" >&2; exit 2")"
    listen_for_notices
    launch_in_lab "$RUN_ON_BRIDGE" "$sniffer"
    DEADLINE_SECONDS=60 wait_until at_least_err_lines 2
    wait_until status_is "Capture failed: Couldn't open device: x; trying again when $LAB_BRIDGE is made anew, or taken down and up"
    diff -u <(head -c 4096 /dev/zero | tr '\0' x; echo; echo "Couldn't open device: x") "$ERR"
    local memory ticks
    memory="$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$SNIFFER_PID/status")"
    ticks="$(awk '{ print $14 + $15 }' "/proc/$SNIFFER_PID/stat")"
    echo "# 300 MB without a newline: run-on-bridge at most $memory kB, $ticks ticks" >&3
    ((memory < 50000))
}

@test "SIGTERM to run-on-bridge while the sniffer's child holds its standard error open: ended within a second" {
    local sniffer started ended
    sniffer="$(stand_in "sleep 600 >/dev/null & exec \"$SNIFFER\"")"
    start_reporting_end "$sniffer"
    wait_until banner_written
    started="$(date +%s.%N)"
    kill -TERM "$(the_wrapper)"
    wait_for_sniffer_exit
    ended="$(date +%s.%N)"
    diff -u <(echo "signal $(kill -l TERM)") "$HOW"
    echo "# ended $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }') s after the SIGTERM" >&3
}

# switches: the times that run-on-bridge's main thread has slept and woken
switches() { awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "/proc/$SNIFFER_PID/task/$SNIFFER_PID/status"; }
woken_since() { (($(switches) > $1)); }

@test "another link's events, 3000 of them, wake run-on-bridge never: the bridge absent, and capturing" {
    local state before
    for state in absent capturing; do
        lab_teardown
        setup
        on lab ip link add x1 type veth peer name x2
        if [[ "$state" == absent ]]; then
            remove_bridge
            start_on_bridge
            wait_until waiting
        else
            start_on_bridge
            wait_until banner_written
        fi
        sleep 1 # settled
        before="$(switches)"
        on lab ip -batch <(for ((i = 0; i < 3000; i++)); do echo "link set x1 mtu $((1300 + i % 100))"; done)
        # the bridge's own change, as the sentinel
        if [[ "$state" == absent ]]; then make_bridge DOWN; else on lab ip link set "$LAB_BRIDGE" mtu 1400; fi
        wait_until woken_since "$before"
        echo "# $state: woken $(($(switches) - before)) time(s) by 3000 other events and the sentinel" >&3
        (($(switches) - before < 10))
    done
}

@test "a notify socket that takes nothing: run-on-bridge captures all the same, and a SIGTERM ends it" {
    learn_hosts
    listen_for_notices FULL
    start_reporting_end
    wait_until banner_written
    ping_h2 1
    wait_until at_least_reports 2
    kill -TERM "$(the_wrapper)"
    wait_for_sniffer_exit
    diff -u <(echo "signal $(kill -l TERM)") "$HOW"
}

@test "the sniffer stopped (SIGSTOP): the status says so; continued, capturing; the bridge made anew meanwhile, the capture resumes on it" {
    learn_hosts
    listen_for_notices
    start_reporting_end
    wait_until banner_written
    kill -STOP "$(the_sniffer)"
    wait_until status_is "$SNIFFER stopped by signal 19 (Stopped (signal)): nothing is captured until it is continued"
    kill -CONT "$(the_sniffer)"
    wait_until status_is "Capturing on $LAB_BRIDGE"
    kill -STOP "$(the_sniffer)"
    remove_bridge
    make_bridge
    wait_until at_least_banners 2
    wait_until status_is "Capturing on $LAB_BRIDGE"
    ping_h2 1
    wait_until at_least_reports 2
    diff -u <(echo "$BANNER"; banner_and_reports 2) "$OUT"
    diff -u <(echo "run-on-bridge: $LAB_BRIDGE was removed while $SNIFFER was stopped: its capture ends") "$ERR"
}
