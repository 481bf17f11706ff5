# shellcheck shell=bash
# Shared by the bats suites: a fresh lab for every test, the sniffer started
# inside it, and deadline-based waits for its output.

bats_require_minimum_version 1.5.0

TESTS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../scripts/lab.bash
source "$TESTS_DIR/../scripts/lab.bash"

: "${SNIFFER:?set SNIFFER to the sniffer binary under test}"
BANNER="Sniffing ICMP packets using C and libpcap..."
REPORT="Got a packet"
DEADLINE_SECONDS=10

# progress TEXT: a line for the terminal of scripts/test.sh, which shows the
# file SNIFFER_PROGRESS as it grows: CTest shows a suite's output only once
# the suite has ended, and a long one would run silent.
progress() {
    [[ -z "${SNIFFER_PROGRESS:-}" ]] ||
        echo "$(date +%T) $(basename "${BATS_TEST_FILENAME:-?}" .bats): $*" >>"$SNIFFER_PROGRESS"
}

setup() {
    lab_up "${LAB_MTU:-1500}"
    sniffer_files
}

# sniffer_files: where the sniffer of this test writes, and no sniffer yet.
sniffer_files() {
    [[ "$(id -u)" == 0 ]] || { echo "these tests need root, for network namespaces" >&2; return 1; }
    OUT="$BATS_TEST_TMPDIR/stdout"
    ERR="$BATS_TEST_TMPDIR/stderr"
    SNIFFER_PID=
}

teardown() { lab_teardown; }

lab_teardown() {
    lab_down
    if [[ -n "${SNIFFER_PID:-}" ]]; then
        wait "$SNIFFER_PID" 2>/dev/null || true
    fi
}

# Starts the sniffer, with ARGS, in the lab namespace with stdout and stderr
# to files and default signal dispositions, then waits for the banner, which
# it writes only once the filter is installed.
start_sniffer() { start_in_lab "$SNIFFER" "$@"; }

# start_in_lab CMD...: the same for a command line that runs the sniffer
# some other way (as another user, with a library preloaded ...).
start_in_lab() {
    launch_in_lab "$@"
    wait_until banner_written
}

# Run directly, not through a function, so that $! is the sniffer itself:
# ip netns exec, env and setpriv each exec the next.
launch_in_lab() {
    ip netns exec "$LAB_NS" env --default-signal "$@" >"$OUT" 2>"$ERR" 3>&- &
    SNIFFER_PID=$!
}

# start_sniffer_into_pipe: the same, with stdout a pipe that a reader,
# READER_PID, copies to the output file.
start_sniffer_into_pipe() {
    mkfifo "$BATS_TEST_TMPDIR/pipe"
    cat "$BATS_TEST_TMPDIR/pipe" >"$OUT" 3>&- &
    READER_PID=$!
    ip netns exec "$LAB_NS" env --default-signal "$SNIFFER" >"$BATS_TEST_TMPDIR/pipe" 2>"$ERR" 3>&- &
    SNIFFER_PID=$!
    wait_until banner_written
}

# wait_for_sniffer_exit: waits for the sniffer to end and sets STATUS.
wait_for_sniffer_exit() {
    wait_until sniffer_exited
    STATUS=0
    wait "$SNIFFER_PID" || STATUS=$?
    SNIFFER_PID=
}

banner_written() { [[ "$(head -n 1 "$OUT")" == "$BANNER" ]]; }
holds_a_socket() { ls -l "/proc/$SNIFFER_PID/fd" | grep -q 'socket:'; }
reports() { grep -c -x "$REPORT" "$OUT" || true; }
at_least_reports() { (($(reports) >= $1)); }
sniffer_exited() { ! kill -0 "$SNIFFER_PID" 2>/dev/null; }

# wait_until CMD...: polls CMD until it succeeds, failing after the deadline.
wait_until() {
    local end=$((SECONDS + DEADLINE_SECONDS))
    until "$@"; do
        if ((SECONDS >= end)); then
            echo "gave up after ${DEADLINE_SECONDS}s waiting for: $*" >&2
            if [[ -e "${OUT:-}" ]]; then echo "stdout, $(wc -l <"$OUT") lines, the last 20:" >&2; tail -n 20 "$OUT" >&2; fi
            if [[ -e "${ERR:-}" ]]; then echo "stderr:" >&2; cat "$ERR" >&2; fi
            return 1
        fi
        sleep 0.05
    done
}

# preload LIB: the LD_PRELOAD value that puts LIB into the sniffer. A
# sanitizer build insists that its runtime comes first in the list.
preload() {
    local runtime
    runtime="$(ldd "$SNIFFER" | awk '$1 ~ /^libasan/ { print $3 }')"
    echo "${runtime:+$runtime:}$1"
}

# Pings between the hosts; every echo is two ICMP frames across the bridge.
ping_h2() { on h1 ping -q -n -c "$1" -i 0.2 -W 2 "${@:2}" "$H2_IP" >/dev/null; }

# flood_frames: from ping's summary on stdin, the ICMP frames a flood put on
# the bridge: the echoes sent and the replies received.
flood_frames() { awk '/packets transmitted/ { print $1 + $4 }'; }

# wait_for_next_second: until the clock has passed the current second, so
# that the next packet falls in a later second of capture time than every
# one before, and its arrival asks the kernel for its drop count.
wait_for_next_second() { wait_until clock_past "$(date +%s)"; }
clock_past() { (($(date +%s) > $1)); }

# told_lost: the frames that the loss notices on stdin say were lost.
told_lost() { sed -n -E 's/^Lost ([0-9]+) packets?: .+$/\1/p' | awk '{ n += $1 } END { print n + 0 }'; }

# Makes the bridge learn both hosts and the hosts resolve each other, so
# that the exchanges of a test cross the bridge as known unicast.
learn_hosts() { ping_h2 1; }

# banner_and_reports N: what the output of a run with N reports is.
banner_and_reports() {
    local i
    echo "$BANNER"
    for ((i = 0; i < $1; i++)); do echo "$REPORT"; done
}

# expect_capture_failure N: the output of a run that the capture's failure
# ended is the banner and N reports, and its one stderr line the capture
# diagnostic.
expect_capture_failure() {
    diff -u <(banner_and_reports "$1") "$OUT" || return 1
    [[ "$(cat "$ERR")" == "Couldn't capture packets: "?* && "$(wc -l <"$ERR")" -eq 1 ]] ||
        { echo "expected one capture diagnostic on stderr:" >&2; cat "$ERR" >&2; return 1; }
}

# The sentinel: one echo, two frames, between the hosts. A suite whose hosts
# are others redefines it.
send_sentinel() { ping_h2 1; }

# expect_reports N: after the traffic of a test, sends the sentinel and
# checks that the output is exactly the banner and N+2 reports. libpcap
# delivers in order, so anything reported for the traffic before the
# sentinel shows up as a surplus.
expect_reports() {
    local expected=$(($1 + 2))
    send_sentinel
    wait_until at_least_reports "$expected"
    diff -u <(banner_and_reports "$expected") "$OUT"
    [[ ! -s "$ERR" ]] || { echo "unexpected stderr:" >&2; cat "$ERR" >&2; return 1; }
}

# watch_h2: records every frame that reaches h2 from now on, in promiscuous
# mode, so that a frame sent onto the bridge by anything is seen.
watch_h2() {
    WATCH_PCAP="$BATS_TEST_TMPDIR/h2.pcap"
    ip netns exec "$H2_NS" tcpdump -i eth0 -n --immediate-mode -U -Z root -w "$WATCH_PCAP" \
        2>"$BATS_TEST_TMPDIR/watch.err" 3>&- &
    WATCH_PID=$!
    wait_until grep -q "listening on" "$BATS_TEST_TMPDIR/watch.err"
}

# expect_no_foreign_frames_at_h2: checks that h2 received nothing but the
# hosts' own traffic (ICMP, ARP, and the IGMP and IPv6 chatter of the links)
# up to a sentinel echo of a size that no test uses.
expect_no_foreign_frames_at_h2() {
    local foreign
    on h1 ping -q -n -c 1 -s 123 -W 2 "$H2_IP" >/dev/null
    wait_until recorded_at_h2 'icmp and ip[2:2] == 151'
    kill -TERM "$WATCH_PID"
    wait "$WATCH_PID" || true
    foreign="$(tcpdump -r "$WATCH_PCAP" -n -e -X 'not (icmp or arp or igmp or ip6)' 2>/dev/null)"
    [[ -z "$foreign" ]] || { echo "frames that reached h2:" >&2; echo "$foreign" >&2; return 1; }
}

recorded_at_h2() { tcpdump -r "$WATCH_PCAP" -n "$1" 2>/dev/null | grep -q .; }

# package_under_test OUT-DIR: the path of the package built from these
# sources: the one built once for the test run (SNIFFER_PACKAGE names the
# file that holds its path), or else one built now into OUT-DIR.
package_under_test() {
    if [[ -n "${SNIFFER_PACKAGE:-}" ]]; then
        [[ -s "$SNIFFER_PACKAGE" ]] || { echo "no package built: $SNIFFER_PACKAGE is empty or missing" >&2; return 1; }
        cat "$SNIFFER_PACKAGE"
    else
        "$TESTS_DIR/../scripts/package.sh" "$1"
    fi
}

# no_failure_told MESSAGES: MESSAGES (a dpkg run's stderr, say) tell of no
# failure or error; else they are shown
no_failure_told() {
    ! grep -i -e fail -e error <<<"$1" || { echo "dpkg told: $1" >&2; return 1; }
}

# ran_with STATUS CMD...: CMD (a dpkg run, say) ends with STATUS, its stderr in
# $stderr; else what it wrote is shown
ran_with() {
    local expected="$1"
    shift
    run --separate-stderr "$@"
    ((status == expected)) || { printf 'exit %s, not %s:\n%s\n%s\n' "$status" "$expected" "$output" "$stderr" >&2; return 1; }
}

# package_release VERSION OUT-DIR: builds the earlier release VERSION from
# the sources as they were just before debian/changelog got the entry that
# followed VERSION's, in OUT-DIR/VERSION, and prints the path of its .deb.
# Fails where the sources carry no git history.
package_release() {
    local root="$TESTS_DIR/.." version="$1" out="$2" next added
    # the changelog's versions, newest first: the one above VERSION's
    next="$(dpkg-parsechangelog -l "$root/debian/changelog" --format rfc822 --all | sed -n 's/^Version: //p' |
        grep -x -F -B 1 "$version" | head -n 1)"
    [[ -n "$next" && "$next" != "$version" ]] || { echo "no release $version before another in debian/changelog" >&2; return 1; }
    added="$(git -c safe.directory="$root" -C "$root" log -1 --format=%H -S"sniffer ($next)" -- debian/changelog)" &&
        [[ -n "$added" ]] || { echo "no git history to build the release $version from" >&2; return 1; }
    mkdir -p "$out/$version/sources"
    git -c safe.directory="$root" -C "$root" archive "$added^" | tar -C "$out/$version/sources" -xf -
    "$out/$version/sources/scripts/package.sh" "$out/$version"
}
