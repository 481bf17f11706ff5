#!/usr/bin/env bats
# The Debian package's service under a real systemd: the package installed,
# upgraded, removed and purged in a pristine Debian machine booted in a
# container, with the bridge and two hosts made inside it. A container has
# no udev: the one unit follows the bridge there as where udev runs. The
# tests run in order, one life of the service. The service writes to the journal
# namespace sniffer; the machine's system journal is bounded small, so that
# a flood written there would turn it over many times.

load helpers
load container
load documented

DEADLINE_SECONDS=30
SYSTEM_JOURNAL_MAX=8M
# the earlier releases that the upgrades start from
RELEASES=(1.1.0 1.2.0)

setup_file() {
    local version next
    local packages="$BATS_FILE_TMPDIR/packages"
    mkdir -p "$packages/next"
    DEB="$(package_under_test "$packages")"
    # the same sources at a higher version, to upgrade to
    version="$(dpkg-deb -f "$DEB" Version)"
    next="$packages/next/src"
    mkdir "$next"
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$next" -xf -
    { printf 'sniffer (%s+next) unstable; urgency=medium\n\n  * Upgrade test.\n\n -- %s  %s\n\n' \
        "$version" "$(dpkg-deb -f "$DEB" Maintainer)" "$(date -R)"; cat "$next/debian/changelog"; } \
        >"$next/debian/changelog.new"
    mv "$next/debian/changelog.new" "$next/debian/changelog"
    # the releases that the upgrades start from, built beside it
    local release builds=()
    for release in "${RELEASES[@]}"; do
        package_release "$release" "$packages/releases" >/dev/null &
        builds+=($!)
    done
    NEXT_DEB="$("$next/scripts/package.sh" "$packages/next")"
    for release in "${builds[@]}"; do wait "$release" || return 1; done
    export DEB NEXT_DEB

    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers"
    export ROOT="$BATS_FILE_TMPDIR/root"
    # shellcheck disable=SC2046 # one package a word
    container_make "$ROOT" systemd systemd-sysv iproute2 iputils-ping procps $(package_depends "$DEB") || return 1
    install -D -t "$ROOT/root/test" "$DEB" "$NEXT_DEB" "$TESTS_DIR/service-lab" "$TESTS_DIR/../scripts/lab.bash"
    install -D -t "$ROOT/root/test/releases" "$packages"/releases/*/sniffer_*.deb
    install -D "$TESTS_DIR/upgrade-killer" "$ROOT/root/test/interrupt/deb-systemd-helper"
    mkdir -p "$ROOT/etc/systemd/journald.conf.d"
    printf '[Journal]\nSystemMaxUse=%s\nSystemMaxFileSize=1M\n' "$SYSTEM_JOURNAL_MAX" \
        >"$ROOT/etc/systemd/journald.conf.d/small.conf"
    container_boot svc "$ROOT" || { container_remove svc; return 1; }
}

teardown_file() { container_remove svc; }

# each test's own run lines begin after the newest line of the service
setup() { begin_run; }
teardown() { :; }

unit() { in_container svc systemctl show --property="$2" --value "$1"; }
service() { unit sniffer.service "$1"; }
lab() { in_container svc /root/test/service-lab "$@"; }

# The machine's system journal, and the namespace sniffer that holds the
# service's own output.
system_journal() { in_container svc journalctl --quiet "$@"; }
namespace_journal() { in_container svc journalctl --namespace=sniffer --quiet "$@"; }

# The service's lines in the namespace after the mark that begin_run set:
# those of the run of sniffer that follows it (run-on-bridge runs sniffer
# anew for each life of the bridge, within one run of the unit); and the
# lines of one run of the unit, or any other.
namespace_cursor() {
    namespace_journal -n 1 --output=cat --show-cursor _SYSTEMD_UNIT=sniffer.service | sed -n 's/^-- cursor: //p'
}
begin_run() { RUN_CURSOR="$(namespace_cursor)"; }
run_lines() { namespace_journal --output=cat ${RUN_CURSOR:+--after-cursor="$RUN_CURSOR"} _SYSTEMD_UNIT=sniffer.service; }
lines_of_run() { namespace_journal --output=cat _SYSTEMD_INVOCATION_ID="$1"; }
run_of_unit_has_at_least_reports() { (($(lines_of_run "$1" | grep -c -x "$REPORT") >= $2)); }
run_reports() { run_lines | grep -c -x "$REPORT" || true; }
run_has_banner() { [[ "$(run_lines | head -n 1)" == "$BANNER" ]]; }
run_has_at_least_reports() { (($(run_reports) >= $1)); }
status_is() { [[ "$(service StatusText)" == "$1" ]]; }
service_is() { [[ "$(service ActiveState)" == "$1" ]]; }
WAITING_TO_APPEAR="Waiting for $LAB_BRIDGE to appear"
WAITING_TO_COME_UP="Waiting for $LAB_BRIDGE to come up"
CAPTURING="Capturing on $LAB_BRIDGE"
# the system journal's lines about the unit, after the mark that mark_system set
mark_system() { SYSTEM_SINCE="$(in_container svc date +%s.%N)"; }
system_lines() { system_journal --output=cat --since="@${SYSTEM_SINCE%.*}" -u sniffer.service; }

ping_h2_in_container() { lab on h1 ping -q -n -c "$1" -i 0.2 -W 2 "$H2_IP" >/dev/null; }

# expect_run_reports N: as expect_reports, in the journal of the current run.
expect_run_reports() {
    local expected=$(($1 + 2))
    ping_h2_in_container 1
    wait_until run_has_at_least_reports "$expected"
    diff -u <(banner_and_reports "$expected") <(run_lines)
}

# cpu_ticks PID: the CPU that the container's process PID has used, in clock
# ticks; memory PID: its resident and proportional set sizes
cpu_ticks() { in_container svc awk '{ print $14 + $15 }' "/proc/$1/stat"; }
memory() { in_container svc awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { printf "RSS %d KiB, PSS %d KiB", r, p }' "/proc/$1/smaps_rollup"; }
QUIET_SECONDS=60

# system_lines_after TIME: the system journal's lines that journald took
# after TIME (a journal_mark's)
system_lines_after() {
    system_journal -o short-unix --no-hostname --since="@${1%.*}" | taken_after "$1"
}

# quiet_for SECONDS WHAT: the unit stays active, unrestarted, and no line of
# its or about it comes in SECONDS; what its main process and the
# namespace's journald cost meanwhile, on the TAP stream
quiet_for() {
    local wrapper journald before_w before_j restarts lines since cursor
    wrapper="$(service MainPID)" journald="$(unit systemd-journald@sniffer.service MainPID)"
    restarts="$(service NRestarts)"
    before_w="$(cpu_ticks "$wrapper")" before_j="$(cpu_ticks "$journald")"
    since="$(journal_mark in_container svc)"
    cursor="$(namespace_cursor)"
    sleep "$1"
    lines="$(system_lines_after "$since" | grep -c sniffer || true)"
    lines=$((lines + $(namespace_journal --output=cat ${cursor:+--after-cursor="$cursor"} _SYSTEMD_UNIT=sniffer.service | grep -c . || true)))
    echo "# $2, $1 s: $lines line(s); run-on-bridge $(($(cpu_ticks "$wrapper") - before_w)) ticks, $(memory "$wrapper"); the namespace's journald $(($(cpu_ticks "$journald") - before_j)) ticks, $(memory "$journald"); $(in_container svc getconf CLK_TCK) ticks a second" >&3
    [[ "$(service ActiveState)" == active && "$(service NRestarts)" == "$restarts" && "$(service MainPID)" == "$wrapper" ]]
    ((lines == 0)) || {
        echo "lines in the window:" >&2
        system_lines_after "$since" | grep sniffer >&2
        namespace_journal ${cursor:+--after-cursor="$cursor"} _SYSTEMD_UNIT=sniffer.service >&2
        return 1
    }
    [[ -z "$(in_container svc cat "/proc/$wrapper/task/$wrapper/children")" ]]
}

@test "installed with the bridge absent: the one unit enabled and active, waiting without a word; made down, waiting on; up, the banner and exact reports" {
    begin_run
    mark_system
    in_container svc dpkg -i "/root/test/$(basename "$DEB")"
    [[ "$(in_container svc systemctl is-enabled sniffer.service)" == enabled ]]
    [[ "$(service ActiveState)" == active ]]
    wait_until status_is "$WAITING_TO_APPEAR"
    in_container svc systemctl status sniffer.service | grep -q "Status: \"$WAITING_TO_APPEAR\""
    quiet_for "$QUIET_SECONDS" "bridge absent"
    lab made
    wait_until status_is "$WAITING_TO_COME_UP"
    quiet_for 30 "bridge down"
    local up
    up="$(in_container svc sh -c "ip link set $LAB_BRIDGE up && date +%s.%N")"
    wait_until run_has_banner
    echo "# bridge up to banner: $(namespace_journal -o short-unix _SYSTEMD_UNIT=sniffer.service | awk -v up="$up" -v banner="$BANNER" 'index($0, banner) { t = $1 } END { printf "%.2f", t - up }') s" >&3
    [[ "$(service StatusText)" == "$CAPTURING" ]]
    ping_h2_in_container 3
    expect_run_reports 6
    # all that was logged from the install on: the reports, and systemd's
    # start of the unit
    diff -u <(printf '%s sniffer.service - Report each IPv4 ICMP packet crossing the bridge %s%s\n' \
        Starting "$LAB_BRIDGE" ... Started "$LAB_BRIDGE" .) <(system_lines)
}

# The cursor of the current run's newest entry; what the run wrote after the
# entry CURSOR, and the frames that it reports or tells lost. (journalctl
# --after-cursor skips the first entry it finds as the cursor's own: the
# cursor must be of an entry that the match finds.)
run_cursor() {
    namespace_journal -n 1 --output=cat --show-cursor _SYSTEMD_INVOCATION_ID="$(service InvocationID)" |
        sed -n 's/^-- cursor: //p'
}
lines_after() { namespace_journal --output=cat --after-cursor="$1" _SYSTEMD_INVOCATION_ID="$(service InvocationID)"; }
accounted_after() { lines_after "$1" | awk -v report="$REPORT" '
    $0 == report { n++ } /^Lost [0-9]+ packets?: / { n += $2 } END { print n + 0 }'; }
accounted_after_at_least() { (($(accounted_after "$1") >= $2)); }
flowing_after() { (($(lines_after "$1" | head -n 1000 | wc -l) == 1000)); }

# flood_during CMD...: a flood of 50 000 pings between the lab's hosts, and
# CMD once the flood's reports flow into the namespace, which takes them more
# slowly than they come. Sets FLOOD_CURSOR to the run's newest entry before
# the flood and FLOOD_FRAMES to the frames that the flood put on the bridge.
flood_during() {
    local summary="$BATS_TEST_TMPDIR/flood" flood
    FLOOD_CURSOR="$(run_cursor)"
    lab on h1 ping -f -q -n -c 50000 -W 2 "$H2_IP" >"$summary" &
    flood=$!
    wait_until flowing_after "$FLOOD_CURSOR"
    "$@"
    wait "$flood"
    FLOOD_FRAMES="$(flood_frames <"$summary")"
}

# expect_accounted CURSOR FRAMES [MISSING]: after a flood of FRAMES, which
# began after the entry CURSOR, sends the sentinel and checks that at most
# MISSING of the frames and the sentinel's (by default none) are neither
# reported nor told lost. Where some may be missing, the count is waited for
# only as far as it must reach; a second sentinel, in a later second still,
# then lets the rest of the stream arrive before the count is told.
expect_accounted() {
    local cursor="$1" expected=$(($2 + 2)) missing=${3:-0} accounted
    wait_for_next_second
    ping_h2_in_container 1
    wait_until accounted_after_at_least "$cursor" $((expected - missing))
    if ((missing > 0)); then
        accounted="$(accounted_after "$cursor")"
        wait_for_next_second
        ping_h2_in_container 1
        wait_until accounted_after_at_least "$cursor" $((accounted + 2))
        expected=$((expected + 2))
    fi
    accounted="$(accounted_after "$cursor")"
    echo "flood of $2 frames: $((expected - accounted)) neither reported nor told lost" >&3
    ((accounted <= expected && accounted >= expected - missing))
}

no_suppressed_lines() {
    local suppressed
    suppressed="$(system_journal --output=cat | grep Suppressed || true)$(namespace_journal --output=cat | grep Suppressed || true)"
    [[ -z "$suppressed" ]] || { echo "journald: $suppressed" >&2; return 1; }
}

# When a journal file fills up while journald writes an entry into it, the
# entry stays there half linked, readable through some of its fields, and
# journald writes it again into its next file: a count across such a
# rotation finds one entry too many. A flood's test therefore begins the
# namespace's next file itself and checks at the end that no other file was
# begun, which none of its floods comes near filling (128 MiB, an eighth of
# the namespace's bound).
begin_namespace_file() {
    namespace_journal --rotate
    ARCHIVED_FILES="$(archived_files)"
}
archived_files() { in_container svc sh -c 'ls /var/log/journal/*.sniffer' | grep -c '^system@.*\.journal$'; }
no_file_filled() { (($(archived_files) == ARCHIVED_FILES)); }

marked() { system_journal --output=cat -u flood-marker.service | grep -qx "$MARKER"; }

@test "a ping flood fills the service's own journal namespace, every frame reported or told lost, the system journal untouched" {
    local cursor frames lost
    MARKER="marker $RANDOM$RANDOM, logged before the flood"
    printf '[Service]\nType=oneshot\nExecStart=echo %s\n' "$MARKER" >"$ROOT/etc/systemd/system/flood-marker.service"
    in_container svc systemctl daemon-reload
    in_container svc systemctl start flood-marker.service
    wait_until marked
    begin_namespace_file
    cursor="$(run_cursor)"
    frames="$(lab on h1 ping -f -q -n -c 60000 -W 2 "$H2_IP" | flood_frames)"
    expect_accounted "$cursor" "$frames"
    # the system journal, bounded to a few MiB, still holds what another
    # unit logged before the flood, and not one line of the service's
    marked
    diff -u /dev/null <(system_journal --output=cat _SYSTEMD_UNIT=sniffer.service)
    no_suppressed_lines
    no_file_filled
    # how fast the namespace took the flood's reports (not the sentinel's),
    # by its own receive times
    lost="$(lines_after "$cursor" | told_lost)"
    namespace_journal --output=short-unix --after-cursor="$cursor" _SYSTEMD_INVOCATION_ID="$(service InvocationID)" |
        awk -v frames="$frames" -v lost="$lost" '
            / Got a packet$/ { t[++k] = $1 }
            END { k -= 2; printf "flood of %d frames: %d reports, %d told lost; the namespace took %.0f lines a second\n",
                frames, k, lost, (k - 1) / (t[k] - t[1]) }' >&3
}

namespace_journald() { unit systemd-journald@sniffer.service "$1"; }
restart_namespace_journald() { in_container svc systemctl restart systemd-journald@sniffer.service; }
kill_namespace_journald() {
    local before
    before="$(namespace_journald NRestarts)"
    in_container svc sh -c 'kill -KILL "$1"' kill "$(namespace_journald MainPID)"
    wait_until namespace_journald_restarted_after "$before"
}
namespace_journald_restarted_after() {
    (($(namespace_journald NRestarts) > $1)) && [[ "$(namespace_journald ActiveState)" == active ]]
}

# journald reads a stream into a buffer of LineMax= (48 KiB) and writes each
# line from there: a kill takes at most one buffer of 13-byte reports with it.
KILL_LOSES_AT_MOST=$((48 * 1024 / 13))

@test "the namespace's journald restarted or killed during a flood: the run goes on, a restart loses nothing, a kill a buffer at most" {
    local run_id restarts
    run_id="$(service InvocationID)"
    restarts="$(service NRestarts)"
    begin_namespace_file
    flood_during restart_namespace_journald
    expect_accounted "$FLOOD_CURSOR" "$FLOOD_FRAMES"
    flood_during kill_namespace_journald
    expect_accounted "$FLOOD_CURSOR" "$FLOOD_FRAMES" "$KILL_LOSES_AT_MOST"
    [[ "$(service InvocationID)" == "$run_id" && "$(service NRestarts)" == "$restarts" ]]
    no_suppressed_lines
    no_file_filled
}

@test "the service, run-on-bridge and its sniffer, runs as a user of its own holding CAP_NET_RAW alone" {
    local status pid wrapper
    wrapper="$(service MainPID)"
    for pid in "$wrapper" "$(in_container svc pgrep -x sniffer -P "$wrapper")"; do
        status="$(in_container svc cat "/proc/$pid/status")"
        grep -E '^Uid:' <<<"$status" | grep -qv -w 0
        for set in CapInh CapPrm CapEff CapBnd CapAmb; do
            grep -qx "$set:[[:space:]]*0000000000002000" <<<"$status" # bit 13, CAP_NET_RAW
        done
        grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status"
    done
}

@test "nothing but its private /tmp and /var/tmp is writable in the service's sandbox" {
    # the service's own unit, with a command that lists what it can write
    in_container svc sed -e 's|^ExecStart=.*|ExecStart=-/usr/bin/find / -path /proc -prune -o -writable ( -type d -o -type f ) -print|' \
        -e 's|^Restart=.*|Restart=no|' -e 's|^Type=.*|Type=oneshot|' -e 's|^StandardOutput=.*|StandardOutput=truncate:/root/test/writable|' \
        "$(service FragmentPath)" >"$ROOT/etc/systemd/system/sniffer-probe.service"
    in_container svc systemctl daemon-reload
    in_container svc systemctl start sniffer-probe.service
    rm "$ROOT/etc/systemd/system/sniffer-probe.service"
    in_container svc systemctl daemon-reload
    diff -u <(printf '%s\n' /tmp /var/tmp) <(sort "$ROOT/root/test/writable")
}

@test "deleting the bridge ends the run with its one diagnostic, the unit active and waiting again, nothing more; made anew, capture resumes" {
    local restarts
    restarts="$(service NRestarts)"
    mark_system
    begin_run
    in_container svc ip link del "$LAB_BRIDGE"
    wait_until status_is "$WAITING_TO_APPEAR"
    [[ "$(service ActiveState)" == active && "$(service NRestarts)" == "$restarts" ]]
    [[ -z "$(in_container svc systemctl list-units --failed --plain --no-legend)" ]]
    lab down
    lab up
    wait_until run_lines_hold_banner
    ping_h2_in_container 1
    ping_h2_in_container 1
    wait_until run_has_at_least_reports 4
    # the removal's one diagnostic, then the next run's banner and reports
    run_lines | head -n 1 | grep -q "^Couldn't capture packets: "
    diff -u <(banner_and_reports 4) <(run_lines | tail -n +2)
    diff -u /dev/null <(system_lines)
}
run_lines_hold_banner() { run_lines | grep -q -x "$BANNER"; }

@test "systemctl kill --kill-whom=main: run-on-bridge ends sniffer too, and the unit ends inactive; started again, it captures" {
    local sniffer
    sniffer="$(in_container svc pgrep -x sniffer -P "$(service MainPID)")"
    in_container svc systemctl kill --kill-whom=main sniffer.service
    wait_until service_is inactive
    [[ "$(service Result)" == success ]]
    run ! in_container svc kill -0 "$sniffer"
    begin_run
    in_container svc systemctl start sniffer.service
    wait_until run_has_banner
    expect_run_reports 0
}

@test "an upgrade restarts the running service" {
    local before
    before="$(service InvocationID)"
    begin_run
    in_container svc dpkg -i "/root/test/$(basename "$NEXT_DEB")"
    [[ "$(in_container svc dpkg-query -W -f='${Version}' sniffer)" == *+next ]]
    [[ "$(service InvocationID)" != "$before" ]]
    wait_until run_has_banner
    ping_h2_in_container 1
    expect_run_reports 2
}

@test "systemctl stop ends the service by its signal, every report before it in the journal" {
    local run_id expected
    # the unit's run holds the reports of the test before, then this test's pings
    run_id="$(service InvocationID)"
    expected=$(($(lines_of_run "$run_id" | grep -c -x "$REPORT") + 4))
    ping_h2_in_container 2
    wait_until run_of_unit_has_at_least_reports "$run_id" "$expected"
    in_container svc systemctl stop sniffer.service
    [[ "$(service ActiveState)" == inactive ]]
    run -1 in_container svc pgrep -x sniffer
    # success, not a timeout ended by SIGKILL: SIGTERM ended it at once
    [[ "$(service Result)" == success ]]
    diff -u <(banner_and_reports "$expected") <(lines_of_run "$run_id")
}

NAMESPACE_UNITS=(systemd-journald@sniffer.service systemd-journald@sniffer.socket systemd-journald-varlink@sniffer.socket)

@test "remove stops the service and its namespace's journald; purge leaves nothing of either behind" {
    begin_run
    in_container svc systemctl start sniffer.service
    wait_until run_has_banner
    [[ "$(namespace_journald ActiveState)" == active ]]
    run -0 --separate-stderr in_container svc dpkg --remove sniffer
    # and leaves systemd nothing to reload: no unit it knows changed on disk
    [[ "$stderr" != *daemon-reload* ]] || { echo "$stderr" >&2; return 1; }
    diff -u <(printf 'no\n%.0s' "${NAMESPACE_UNITS[@]}") \
        <(in_container svc systemctl show --property=NeedDaemonReload --value "${NAMESPACE_UNITS[@]}" | grep .)
    [[ "$(service ActiveState)" == inactive ]]
    run -1 in_container svc pgrep -x sniffer
    diff -u <(printf 'inactive\n%.0s' "${NAMESPACE_UNITS[@]}") \
        <(in_container svc systemctl show --property=ActiveState --value "${NAMESPACE_UNITS[@]}" | grep .)
    run -1 in_container svc pgrep -f '^(/usr)?/lib/systemd/systemd-journald sniffer$'
    in_container svc dpkg --purge sniffer
    [[ "$(service LoadState)" == not-found ]]
    # /run is a file system of its own
    diff -u /dev/null <(in_container svc find / /run -xdev -path /root/test -prune -o -name '*sniffer*' -print)
}

# The upgrades from the earlier releases, a table whose rows are the tests
# below that call upgrade_row: the release installed and capturing, what
# the administrator did with it, how the upgrade ran, and what the one unit
# is after it. 1.1.0 ran sniffer-poll.service here, without udev;
# sniffer.service was enabled for the bridge's device, which never comes
# here. A mask says "not this": on the unit that captured, the capture
# stays off and the one unit is masked; on 1.1.0's sniffer.service, which
# never ran here, it kept nothing from running, and the capture that ran
# runs on. After every upgrade nothing of the old units is left (no link to
# /dev/null under an old unit's name either), dpkg's files are as it
# installed them, no unit failed, and dpkg told of no failure.
unit_captures() { [[ "$(lines_of_run "$(unit "$1" InvocationID)" | grep -c -x "$BANNER")" -ge 1 ]]; }
install_release() {
    in_container svc dpkg --purge sniffer >/dev/null
    in_container svc systemctl --quiet unmask sniffer.service sniffer-poll.service sniffer-no-udev.target
    in_container svc sh -c 'dpkg -i /root/test/releases/sniffer_"$1"_*.deb' sh "$1" >/dev/null
    if [[ "$1" == 1.1.0 ]]; then wait_until unit_captures sniffer-poll.service; else wait_until unit_captures sniffer.service; fi
}
nothing_old_left() {
    diff -u /dev/null <(in_container svc find /etc/systemd /run/systemd/generator /run/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
        \( -name '*sniffer-poll*' -o -name '*sniffer-no-udev*' -o -name '*sniffer-generator*' -o -name '*br\\x2dc031fbf1a197*' -o -xtype l \) -print 2>/dev/null)
    diff -u /dev/null <(in_container svc dpkg --verify sniffer)
    diff -u /dev/null <(in_container svc systemctl list-units --failed --plain --no-legend)
    [[ "$(unit sniffer-poll.service LoadState) $(unit sniffer-poll.service ActiveState)" == "not-found inactive" ]]
    [[ "$(unit sniffer-no-udev.target LoadState) $(unit sniffer-no-udev.target ActiveState)" == "not-found inactive" ]]
    run -4 --separate-stderr in_container svc systemctl status sniffer-poll
    [[ "$stderr" == "Unit sniffer-poll.service could not be found." ]]
}
# upgrade_row RELEASE CHANGE HOW EXPECTED: RELEASE installed, then the
# systemctl command CHANGE (or none, -), then the upgrade, HOW: at once, or
# interrupted (killed once 1.1.0's links are gone, half-configured, then
# completed by dpkg --configure -a); then the one unit is EXPECTED: enabled
# and capturing, or disabled or masked with nothing of it running.
upgrade_row() {
    local release="$1" change="$2" how="$3" expected="$4" deb="/root/test/$(basename "$DEB")"
    install_release "$release"
    # shellcheck disable=SC2086 # the command's words
    [[ "$change" == - ]] || in_container svc systemctl --quiet $change
    begin_run
    if [[ "$how" == interrupted ]]; then
        in_container svc rm -f /run/upgrade-killed
        ran_with 1 in_container svc sh -c 'PATH="/root/test/interrupt:$PATH" exec dpkg -i "$1"' sh "$deb"
        echo "# $(in_container svc cat /run/upgrade-killed)" >&3
        [[ "$(in_container svc dpkg-query -W -f='${Status}' sniffer)" == "install ok half-configured" ]]
        ran_with 0 in_container svc dpkg --configure -a
    else
        ran_with 0 in_container svc dpkg -i "$deb"
    fi
    no_failure_told "$stderr"
    [[ "$(in_container svc dpkg-query -W -f='${Status} ${Version}' sniffer)" == "install ok installed $(dpkg-deb -f "$DEB" Version)" ]]
    run in_container svc systemctl is-enabled sniffer.service
    [[ "$output" == "$expected" ]] || { echo "sniffer.service is $output, not $expected" >&2; return 1; }
    nothing_old_left
    in_container svc test ! -e /var/lib/sniffer
    if [[ "$expected" == enabled ]]; then
        in_container svc test -L /etc/systemd/system/multi-user.target.wants/sniffer.service
        wait_until run_has_banner
        ping_h2_in_container 1
        expect_run_reports 2
    else
        [[ "$(service ActiveState)" == inactive ]]
        run -1 in_container svc pgrep -x sniffer
        run -1 in_container svc pgrep -x run-on-bridge
        [[ "$expected" != masked ]] || [[ "$(in_container svc readlink /etc/systemd/system/sniffer.service)" == /dev/null ]]
    fi
    echo "# upgraded from $release" >&3
}

@test "an upgrade from 1.1.0, its capture enabled: the one unit enabled and capturing, nothing of the old units left" {
    upgrade_row 1.1.0 - at-once enabled
}

# The docs' commands as a reader types them, here on a machine without udev;
# vm.bats runs the same on one with udev. After the other tests of the
# installed service, so that the drop-ins it makes and reverts, and the runs
# it ends, touch none of them; the tests after it purge and install anew.
@test "the docs' service and journal commands work without udev: reading, the status, off, on, a rate limit and its revert" {
    local run
    diff -u /dev/null <(unmarked_service_commands)
    run_documented_lines read in_container svc
    check_documented_reading sniffer.service
    run_documented_lines status in_container svc
    [[ "${DOCUMENTED_OUTPUT[*]}" == *"Status: \"$CAPTURING\""* ]]
    run_documented off in_container svc
    [[ "$(service ActiveState)" == inactive ]]
    [[ "$(in_container svc systemctl is-enabled sniffer.service || true)" == disabled ]]
    begin_run
    run_documented enable in_container svc
    [[ "$(in_container svc systemctl is-enabled sniffer.service)" == enabled ]]
    echo "# the enable said: ${DOCUMENTED_OUTPUT[*]}" >&3
    wait_until run_has_banner
    run="$(service InvocationID)"
    begin_run
    run_documented rate-limit in_container svc
    [[ "$(service LogRateLimitBurst)" == 10000 && "$(service InvocationID)" != "$run" ]]
    wait_until run_has_banner
    run="$(service InvocationID)"
    begin_run
    run_documented revert in_container svc
    [[ "$(service LogRateLimitBurst)" == 10000000 && "$(service InvocationID)" != "$run" ]]
    wait_until run_has_banner
    expect_run_reports 0
}

# The rest of the table, after the docs' commands, which use the service
# that the upgrade above left. A row with a mask undoes it at its end: a
# purge leaves an administrator's mask, and the install after would find it.
@test "an upgrade from 1.1.0 where the administrator had disabled the capture: the one unit disabled, nothing captures, nothing of the old units left" {
    # the unit that captured here; sniffer.service, enabled for the device,
    # stays enabled in 1.1.0
    upgrade_row 1.1.0 "disable --now sniffer-poll.service" at-once disabled
}

@test "an upgrade from 1.1.0 with sniffer.service, which never ran here, masked: the capture that ran carried to the one unit, no preset error" {
    upgrade_row 1.1.0 "mask sniffer.service" at-once enabled
}

@test "an upgrade from 1.1.0 with the capture masked and stopped: the one unit masked, nothing captures, no old unit's mask left" {
    upgrade_row 1.1.0 "mask --now sniffer-poll.service" at-once masked
    in_container svc systemctl --quiet unmask sniffer.service
}

@test "an upgrade from 1.1.0 with the polling unit's target masked, which keeps it from starting at boot: the one unit masked, nothing captures, no old unit's mask left" {
    upgrade_row 1.1.0 "mask --now sniffer-no-udev.target" at-once masked
    in_container svc systemctl --quiet unmask sniffer.service
}

@test "an upgrade from 1.1.0, its capture enabled, killed once the old links are gone and then completed: as if it had run once" {
    upgrade_row 1.1.0 - interrupted enabled
}

@test "an upgrade from 1.2.0 with the capture masked and stopped: the one unit stays masked, nothing captures" {
    upgrade_row 1.2.0 "mask --now sniffer.service" at-once masked
    in_container svc systemctl --quiet unmask sniffer.service
}

unit_failed() { [[ "$(unit "$1" ActiveState)" == failed ]]; }

@test "removed and purged after the service failed: no unit left failed, the system's state as before" {
    local state
    in_container svc dpkg --purge sniffer >/dev/null
    in_container svc dpkg -i "/root/test/$(basename "$DEB")" >/dev/null
    state="$(in_container svc systemctl is-system-running || true)"
    # a run that fails, with no restart
    in_container svc sh -c 'mkdir -p /run/systemd/system/sniffer.service.d &&
        printf "[Service]\nExecStart=\nExecStart=/bin/false\nRestart=no\n" >/run/systemd/system/sniffer.service.d/fail.conf &&
        systemctl daemon-reload'
    in_container svc systemctl restart sniffer.service || true
    wait_until unit_failed sniffer.service
    in_container svc sh -c 'rm -r /run/systemd/system/sniffer.service.d && systemctl daemon-reload'
    in_container svc dpkg --purge sniffer >/dev/null
    diff -u /dev/null <(in_container svc systemctl list-units --failed --plain --no-legend)
    [[ "$(in_container svc systemctl is-system-running || true)" == "$state" ]]
}
