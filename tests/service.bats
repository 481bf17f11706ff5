#!/usr/bin/env bats
# The Debian package's service under a real systemd: the package installed,
# upgraded, removed and purged in a pristine Debian machine booted in a
# container, with the bridge and two hosts made inside it. A container has
# no udev, so the service that runs is sniffer-poll.service. The tests run in
# order, one life of the service. The service writes to the journal
# namespace sniffer; the machine's system journal is bounded small, so that
# a flood written there would turn it over many times.

load helpers
load container

DEADLINE_SECONDS=30
SYSTEM_JOURNAL_MAX=8M

setup_file() {
    local version next
    local packages="$BATS_FILE_TMPDIR/packages"
    mkdir -p "$packages/next"
    DEB="$("$TESTS_DIR/../scripts/package.sh" "$packages")"
    # the same sources at a higher version, to upgrade to
    version="$(dpkg-deb -f "$DEB" Version)"
    next="$packages/next/src"
    mkdir "$next"
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$next" -xf -
    { printf 'sniffer (%s+next) unstable; urgency=medium\n\n  * Upgrade test.\n\n -- %s  %s\n\n' \
        "$version" "$(dpkg-deb -f "$DEB" Maintainer)" "$(date -R)"; cat "$next/debian/changelog"; } \
        >"$next/debian/changelog.new"
    mv "$next/debian/changelog.new" "$next/debian/changelog"
    NEXT_DEB="$("$next/scripts/package.sh" "$packages/next")"
    PREVIOUS_DEB="$(package_previous_release "$packages/previous")"
    export DEB NEXT_DEB PREVIOUS_DEB

    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers"
    export ROOT="$BATS_FILE_TMPDIR/root"
    # shellcheck disable=SC2046 # one package a word
    container_make "$ROOT" systemd systemd-sysv iproute2 iputils-ping $(package_depends "$DEB") || return 1
    install -D -t "$ROOT/root/test" "$DEB" "$NEXT_DEB" "$PREVIOUS_DEB" "$TESTS_DIR/service-lab" "$TESTS_DIR/../scripts/lab.bash"
    mkdir -p "$ROOT/etc/systemd/journald.conf.d"
    printf '[Journal]\nSystemMaxUse=%s\nSystemMaxFileSize=1M\n' "$SYSTEM_JOURNAL_MAX" \
        >"$ROOT/etc/systemd/journald.conf.d/small.conf"
    container_boot svc "$ROOT" || { container_remove svc; return 1; }
}

teardown_file() { container_remove svc; }

setup() { :; }
teardown() { :; }

unit() { in_container svc systemctl show --property="$2" --value "$1"; }
service() { unit sniffer-poll.service "$1"; }
lab() { in_container svc /root/test/service-lab "$@"; }

# The machine's system journal, and the namespace sniffer that holds the
# service's own output.
system_journal() { in_container svc journalctl --quiet "$@"; }
namespace_journal() { in_container svc journalctl --namespace=sniffer --quiet "$@"; }

# The lines that the current run of the service wrote, or any other.
run_lines() { lines_of_run "$(service InvocationID)"; }
lines_of_run() { namespace_journal --output=cat _SYSTEMD_INVOCATION_ID="$1"; }
run_reports() { run_lines | grep -c -x "$REPORT" || true; }
run_has_banner() { [[ "$(run_lines | head -n 1)" == "$BANNER" ]]; }
run_has_at_least_reports() { (($(run_reports) >= $1)); }
restarted_more_than() { (($(service NRestarts) > $1)); }
last_run_exited_with() { [[ "$(service ExecMainCode)" == 1 && "$(service ExecMainStatus)" == "$1" ]]; }

ping_h2_in_container() { lab on h1 ping -q -n -c "$1" -i 0.2 -W 2 "$H2_IP" >/dev/null; }

# expect_run_reports N: as expect_reports, in the journal of the current run.
expect_run_reports() {
    local expected=$(($1 + 2))
    ping_h2_in_container 1
    wait_until run_has_at_least_reports "$expected"
    diff -u <(banner_and_reports "$expected") <(run_lines)
}

@test "installed, the polling service is enabled and started; with no bridge it exits 2 and is restarted" {
    in_container svc dpkg -i "/root/test/$(basename "$DEB")"
    [[ "$(in_container svc systemctl is-enabled sniffer-poll.service)" == enabled ]]
    wait_until restarted_more_than 1
    wait_until last_run_exited_with 2
    # every run wrote its one diagnostic and nothing else, into the
    # namespace; the system journal has systemd's lines about the unit only
    local lines
    lines="$(namespace_journal --output=cat _SYSTEMD_UNIT=sniffer-poll.service)"
    [[ "$(wc -l <<<"$lines")" -ge 2 ]]
    run ! grep -v "^Couldn't open device: $LAB_BRIDGE: " <<<"$lines"
    diff -u /dev/null <(system_journal --output=cat _SYSTEMD_UNIT=sniffer-poll.service)
    system_journal --output=cat -u sniffer-poll.service | grep -q 'Scheduled restart job'
    # the unit for hosts with udev waits for a device that never comes here
    [[ "$(unit sniffer.service ActiveState)" == inactive && -z "$(unit sniffer.service InvocationID)" ]]
}

@test "once the bridge exists, the journal shows the banner and one report per ICMP frame" {
    lab up
    wait_until run_has_banner
    ping_h2_in_container 1
    ping_h2_in_container 3
    expect_run_reports 8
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
    diff -u /dev/null <(system_journal --output=cat _SYSTEMD_UNIT=sniffer-poll.service)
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

@test "the service runs as a user of its own holding CAP_NET_RAW alone" {
    local status
    status="$(in_container svc cat "/proc/$(service MainPID)/status")"
    grep -E '^Uid:' <<<"$status" | grep -qv -w 0
    for set in CapInh CapPrm CapEff CapBnd CapAmb; do
        grep -qx "$set:[[:space:]]*0000000000002000" <<<"$status" # bit 13, CAP_NET_RAW
    done
    grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status"
}

@test "nothing but its private /tmp and /var/tmp is writable in the service's sandbox" {
    # the service's own unit, with a command that lists what it can write
    in_container svc sed -e 's|^ExecStart=.*|ExecStart=-/usr/bin/find / -path /proc -prune -o -writable ( -type d -o -type f ) -print|' \
        -e 's|^Restart=.*|Restart=no|' -e 's|^\[Service\]$|[Service]\nType=oneshot|' -e 's|^StandardOutput=.*|StandardOutput=truncate:/root/test/writable|' \
        "$(unit sniffer-poll.service FragmentPath)" >"$ROOT/etc/systemd/system/sniffer-probe.service"
    in_container svc systemctl daemon-reload
    in_container svc systemctl start sniffer-probe.service
    rm "$ROOT/etc/systemd/system/sniffer-probe.service"
    in_container svc systemctl daemon-reload
    diff -u <(printf '%s\n' /tmp /var/tmp) <(sort "$ROOT/root/test/writable")
}

@test "deleting the bridge ends the run with the capture diagnostic; once it is back, capture resumes" {
    local before
    before="$(service NRestarts)"
    in_container svc ip link del "$LAB_BRIDGE"
    wait_until restarted_more_than "$before"
    namespace_journal --output=cat _SYSTEMD_UNIT=sniffer-poll.service |
        grep -q "^Couldn't capture packets: "
    lab down
    lab up
    wait_until run_has_banner
    ping_h2_in_container 1
    expect_run_reports 2
}

@test "an upgrade restarts the running service" {
    local before
    before="$(service InvocationID)"
    in_container svc dpkg -i "/root/test/$(basename "$NEXT_DEB")"
    [[ "$(in_container svc dpkg-query -W -f='${Version}' sniffer)" == *+next ]]
    [[ "$(service InvocationID)" != "$before" ]]
    wait_until run_has_banner
    ping_h2_in_container 1
    expect_run_reports 2
}

@test "systemctl stop ends the service by its signal, every report before it in the journal" {
    local run_id expected
    # the run holds the reports of the test before, then this test's pings
    expected=$(($(run_reports) + 4))
    ping_h2_in_container 2
    wait_until run_has_at_least_reports "$expected"
    run_id="$(service InvocationID)"
    in_container svc systemctl stop sniffer-poll.service
    [[ "$(service ActiveState)" == inactive ]]
    # success, not a timeout ended by SIGKILL: SIGTERM ended it at once
    [[ "$(service Result)" == success ]]
    diff -u <(banner_and_reports "$expected") <(lines_of_run "$run_id")
}

NAMESPACE_UNITS=(systemd-journald@sniffer.service systemd-journald@sniffer.socket systemd-journald-varlink@sniffer.socket)

@test "remove stops the service and its namespace's journald; purge leaves nothing of either behind" {
    in_container svc systemctl start sniffer-poll.service
    wait_until run_has_banner
    [[ "$(namespace_journald ActiveState)" == active ]]
    run -0 --separate-stderr in_container svc dpkg --remove sniffer
    # and leaves systemd nothing to reload: no unit it knows changed on disk
    [[ "$stderr" != *daemon-reload* ]] || { echo "$stderr" >&2; return 1; }
    diff -u <(printf 'no\n%.0s' "${NAMESPACE_UNITS[@]}") \
        <(in_container svc systemctl show --property=NeedDaemonReload --value "${NAMESPACE_UNITS[@]}" | grep .)
    [[ "$(service ActiveState)" == inactive ]]
    run ! in_container svc pgrep -x sniffer
    diff -u <(printf 'inactive\n%.0s' "${NAMESPACE_UNITS[@]}") \
        <(in_container svc systemctl show --property=ActiveState --value "${NAMESPACE_UNITS[@]}" | grep .)
    run ! in_container svc pgrep -f '^(/usr)?/lib/systemd/systemd-journald sniffer$'
    in_container svc dpkg --purge sniffer
    [[ "$(service LoadState)" == not-found && "$(unit sniffer.service LoadState)" == not-found ]]
    # /run is a file system of its own
    diff -u /dev/null <(in_container svc find / /run -xdev -path /root/test -prune -o -name '*sniffer*' -print)
}

# The release before this one ran sniffer.service here, enabled for
# multi-user.target, polling; here it is sniffer-poll.service's work.
old_unit_captures() { [[ "$(lines_of_run "$(unit sniffer.service InvocationID)" | head -n 1)" == "$BANNER" ]]; }
@test "an upgrade from the previous release hands the running capture over to the polling service" {
    local previous
    previous="$(dpkg-deb -f "$PREVIOUS_DEB" Version)"
    in_container svc dpkg -i "/root/test/$(basename "$PREVIOUS_DEB")"
    wait_until old_unit_captures
    in_container svc dpkg -i "/root/test/$(basename "$DEB")"
    [[ "$(in_container svc dpkg-query -W -f='${Version}' sniffer)" == "$(dpkg-deb -f "$DEB" Version)" ]]
    [[ "$(unit sniffer.service ActiveState)" == inactive ]]
    run ! in_container svc test -e /etc/systemd/system/multi-user.target.wants/sniffer.service
    [[ "$(in_container svc systemctl is-enabled sniffer.service sniffer-poll.service)" == $'enabled\nenabled' ]]
    wait_until run_has_banner
    ping_h2_in_container 1
    expect_run_reports 2
    echo "upgraded from $previous" >&3
}
