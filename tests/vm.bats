#!/usr/bin/env bats
# The Debian package's service on a real machine boot: this machine's Debian
# release (12 or 13) under QEMU, with its own kernel, udev and systemd, and
# Docker and Podman as Debian ships them, the package installed into the
# image before its first boot. The tests run in order, one life of the
# machine over two boots: first with the bridge absent, the bridge made by
# hand (its hosts in network namespaces of the machine's), the package's
# install and upgrades (on 13, from 12's build too), Podman and Docker; then
# a boot with Docker's network present.

load helpers
load container
load documented

# Everything in the machine runs under software emulation: slow, and slower
# on a busy host. Every wait is for a condition, on this deadline.
DEADLINE_SECONDS=180
BRIDGE_DEVICE='sys-subsystem-net-devices-br\x2dc031fbf1a197.device'
# The Docker network, made on the bridge's name; Podman's likewise.
NETWORK=lab

setup_file() {
    local packages="$BATS_FILE_TMPDIR/packages" previous
: "${FAIL_SETFILTER_LIB:?set FAIL_SETFILTER_LIB to the test library (ctest sets it)}"
    command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is missing: scripts/install-deps.sh installs it" >&2; return 1; }
    # set first: teardown_file needs them, whichever step fails
    export VM_STATE="$BATS_FILE_TMPDIR/vm" IMAGE="$BATS_FILE_TMPDIR/disk.img"
    # the same sources built on the tested release before this one, as a host
    # upgraded from it has them, in a root of that release made meanwhile
    local before upgraded="$BATS_FILE_TMPDIR/upgraded-from"
    mkdir -p "$upgraded"
    if before="$(release_before 2>"$upgraded/none")"; then
        { package_on_release "$before" "$upgraded" >"$upgraded/deb" 2>"$upgraded/log"; echo "$?" >"$upgraded/status"; } 3>&- &
    fi
    DEB="$("$TESTS_DIR/../scripts/package.sh" "$packages")" || return 1
    # the previous release, built from its sources in git while the image is made
    previous="$BATS_FILE_TMPDIR/previous"
    mkdir -p "$previous"
    { package_release 1.1.0 "$previous" >"$previous/deb" 2>"$previous/log"; echo "$?" >"$previous/status"; } 3>&- &
    export DEB
    step_time image
    # netavark 1.14 (Debian 13) sets its firewall up with nft, a package it
    # recommends, which apt installs with it
    # shellcheck disable=SC2046 # one package a word
    vm_make "$IMAGE" prepare_root docker.io nftables podman netavark aardvark-dns apparmor iproute2 iputils-ping \
        busybox-static procps $(package_depends "$DEB") || return 1
    step_time boot
    boot || { vm_remove vm; return 1; }
    guest systemctl is-system-running --wait >/dev/null || true
    step_time
    watch_links
}

teardown_file() {
    # the build on the release before, if the setup failed first, ends
    # before the run's files go
    local upgraded="$BATS_FILE_TMPDIR/upgraded-from"
    [[ ! -d "$upgraded" || -s "$upgraded/none" ]] || DEADLINE_SECONDS=900 wait_until test -s "$upgraded/status"
    vm_remove vm
    rm -f "$IMAGE" "$IMAGE.kernel" "$IMAGE.initrd"
}

# prepare_root ROOT: the package installed, the files the tests use, and the
# container engines off until their tests start them.
prepare_root() {
    local root="$1" test="$1/root/test"
    install -D -t "$test" "$DEB" "$TESTS_DIR/service-lab" "$TESTS_DIR/../scripts/lab.bash"
    install -D "$TESTS_DIR/upgrade-killer" "$test/interrupt/deb-systemd-helper"
    # where the service's sandbox reads it: a library that makes libpcap
    # refuse the filter, for a persistent fault
    install -D -m 0644 -t "$root/usr/local/lib/sniffer-test" "$FAIL_SETFILTER_LIB"
    local previous="$BATS_FILE_TMPDIR/previous"
    wait_until test -s "$previous/status"
    if [[ "$(cat "$previous/status")" == 0 ]]; then
        install -t "$test" "$(cat "$previous/deb")"
        basename "$(cat "$previous/deb")" >"$test/previous"
    elif grep -q '^no git history' "$previous/log"; then
        cp "$previous/log" "$test/no-previous"
    else
        cat "$previous/log" >&2
        return 1
    fi
    local upgraded="$BATS_FILE_TMPDIR/upgraded-from"
    if [[ -s "$upgraded/none" ]]; then
        cp "$upgraded/none" "$test/no-upgraded-from"
    else
        # a build in a root of its own takes longer than the image
        local start=$SECONDS
        DEADLINE_SECONDS=900 wait_until test -s "$upgraded/status"
        echo "# the image waited $((SECONDS - start)) s for the build on the release before" >&3
        [[ "$(cat "$upgraded/status")" == 0 ]] || { cat "$upgraded/log" >&2; return 1; }
        install -D -t "$test/upgraded-from" "$(cat "$upgraded/deb")"
    fi
    # the root's own /tmp, not a TMPDIR of the host's
    env -u TMPDIR chroot "$root" dpkg -i "/root/test/$(basename "$DEB")" >/dev/null || return 1
    env -u TMPDIR chroot "$root" systemctl --quiet disable docker.service docker.socket containerd.service \
        podman.service podman.socket podman-restart.service podman-auto-update.timer 2>/dev/null || return 1
    # the containers' image: a busybox root, its applets linked relatively
    mkdir -p "$root/root/image/bin"
    cp "$root/bin/busybox" "$root/root/image/bin/"
    local applet
    for applet in $(env -u TMPDIR chroot "$root" busybox --list); do
        [[ "$applet" == busybox ]] || ln -s busybox "$root/root/image/bin/$applet"
    done
}

# step_time NAME: the time of the step before, on the TAP stream, and the
# start of the next.
step_time() {
    [[ -z "${STEP_NAME:-}" ]] || echo "# $STEP_NAME: $((SECONDS - STEP_START)) s" >&3
    STEP_NAME="${1:-}" STEP_START=$SECONDS
    [[ -z "$STEP_NAME" ]] || progress "$STEP_NAME"
}

# boot: the machine booted, and a boot made again said so on the TAP stream
boot() { vm_boot vm "$IMAGE" 2> >(sed 's/^/# /' >&3); }

setup() {
    progress "test $BATS_SUITE_TEST_NUMBER: $BATS_TEST_DESCRIPTION"
    begin_run
}
# A test that failed half-way leaves the machine as the next one expects it.
teardown() {
    [[ -n "${BATS_TEST_COMPLETED:-}" ]] && return
    guest sh -c 'systemctl stop flapper 2>/dev/null; /root/test/service-lab down; rm -f /run/systemd/system/sniffer.service.d/* /run/sniffer-fault
        systemctl daemon-reload; systemctl reset-failed; systemctl restart sniffer.service' || true
    # the upgrades from the release before disable or mask the service for a while
    guest systemctl --quiet unmask sniffer.service sniffer-poll.service 2>/dev/null || true
    guest systemctl --quiet enable sniffer.service 2>/dev/null || true
}

guest() { in_vm vm "$@"; }
lab() { guest /root/test/service-lab "$@"; }

# The service's state, "ActiveState Result", its status text, and other
# properties.
service_state() { guest systemctl show --property=ActiveState --property=Result sniffer.service | sort | cut -d= -f2 | paste -sd' '; }
service() { guest systemctl show --property="$1" --value sniffer.service; }
service_is() { [[ "$(service_state)" == "$1" ]]; }
status_is() { [[ "$(service StatusText)" == "$1" ]]; }
WAITING_TO_APPEAR="Waiting for $LAB_BRIDGE to appear"
WAITING_TO_COME_UP="Waiting for $LAB_BRIDGE to come up"
# waiting_again: the bridge gone, the unit active and waiting for it, none failed
waiting_again() {
    wait_until status_is "$WAITING_TO_APPEAR"
    [[ "$(service_state)" == "active success" ]]
    no_unit_failed
}
service_stopped() { [[ "$(service_state)" == @(inactive|failed)\ * ]]; }
failed_units() { guest systemctl list-units --failed --plain --no-legend; }
no_unit_failed() { diff -u /dev/null <(failed_units); }

# Every line of this boot from or about sniffer's units, in the system
# journal and in the namespace sniffer, with its time; OPTIONS narrow it.
sniffer_lines() { guest journalctl --namespace=+sniffer -b --no-hostname -o short-unix -u 'sniffer*' "$@"; }
# Every line of this boot that names sniffer at all, but the guest agent's
# notes of the commands it runs. An entry of several lines (the agent's note
# of a command of several) is made one line, its time first: its other
# lines, indented, would pass for lines of their own, with no time.
all_sniffer_lines() {
    guest journalctl --namespace=+sniffer -b --no-hostname -o short-unix "$@" |
        awk '/^[0-9]/ && NR > 1 { print entry; entry = $0; next } { entry = entry $0 } END { if (NR) print entry }' |
        grep -i sniffer | grep -v -e ' qemu-ga\[' || true
}
# lines_after TIME: the lines from or about sniffer that journald took after
# TIME (a journal_mark's); silent_since TIME: none.
lines_after() { all_sniffer_lines --since="@${1%.*}" | taken_after "$1"; }
silent_since() { diff -u /dev/null <(lines_after "$1"); }

# The service's lines in the namespace after the mark that begin_run set
# (each test's setup sets one): those of the run of sniffer that follows it,
# run-on-bridge running sniffer anew for each life of the bridge; with
# OPTIONS. Then its banner's time and its reports.
namespace_cursor() {
    guest journalctl --namespace=sniffer -n 1 -o cat --show-cursor _SYSTEMD_UNIT=sniffer.service | sed -n 's/^-- cursor: //p'
}
begin_run() { RUN_CURSOR="$(namespace_cursor)"; }
run_lines() { guest journalctl --namespace=sniffer -o cat "$@" ${RUN_CURSOR:+--after-cursor="$RUN_CURSOR"} _SYSTEMD_UNIT=sniffer.service; }
run_reports() { run_lines | grep -c -x "$REPORT" || true; }
run_has_banner() { [[ "$(run_lines | head -n 1)" == "$BANNER" ]]; }
run_has_at_least_reports() { (($(run_reports) >= $1)); }
banner_time() { run_lines -o short-unix | awk -v banner="$BANNER" 'index($0, banner) { print $1; exit }'; }
# a run of the unit other than INVOCATION has its banner
new_run_has_banner() { [[ "$(service InvocationID)" != "$1" ]] && run_has_banner; }

# The lab's hosts in the guest, or the containers of an engine: frames
# between them, and the sentinel after them.
ping_hosts() { lab on h1 ping -q -n -c "$1" -i 0.2 -W 5 "$H2_IP" >/dev/null; }
send_sentinel() { ping_hosts 1; }

# expect_run_reports N: after N frames, the sentinel; the run's lines are
# exactly the banner and N+2 reports.
expect_run_reports() {
    local expected=$(($1 + 2))
    send_sentinel
    wait_until run_has_at_least_reports "$expected"
    diff -u <(banner_and_reports "$expected") <(run_lines)
}

# The guest's clock, to time what happens there, and the times of the
# bridge's changes since TIME as the kernel told them to `ip monitor`:
# bridge_seen TIME appeared|up|gone.
guest_now() { guest date +%s.%N; }
watch_links() { guest systemd-run --unit=link-monitor --quiet ip monitor link; }
bridge_seen() {
    guest journalctl -u link-monitor -o short-unix --since="@${1%.*}" | awk -v since="$1" -v what="$2" -v bridge="$LAB_BRIDGE" '
        $1 < since || !index($0, " " bridge ":") { next }
        what == "gone" && / Deleted / { print $1; exit }
        what == "appeared" && !/ Deleted / { print $1; exit }
        what == "up" && /[<,]UP[,>]/ && !/ Deleted / { print $1; exit }'
}
bridge_has() { [[ -n "$(bridge_seen "$1" "$2")" ]]; }
elapsed() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.2f", to - from }'; }
note() { echo "# $*" >&3; }

# cpu_ticks PID: the CPU that the guest's process PID and the children it
# waited for have used, in clock ticks; memory PID: its resident and
# proportional set sizes
cpu_ticks() { guest awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
memory() { guest awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { printf "RSS %d KiB, PSS %d KiB", r, p }' "/proc/$1/smaps_rollup"; }
# quiet_for SECONDS WHAT: nothing from or about sniffer in SECONDS, the unit
# active and unrestarted, its main process without a child; what it and the
# namespace's journald cost meanwhile, on the TAP stream
quiet_for() {
    local wrapper journald ticks_w ticks_j restarts since
    wrapper="$(service MainPID)" journald="$(guest systemctl show --property=MainPID --value systemd-journald@sniffer.service)"
    restarts="$(service NRestarts)"
    ticks_w="$(cpu_ticks "$wrapper")" ticks_j="$(cpu_ticks "$journald")"
    since="$(journal_mark guest)"
    sleep "$1"
    note "$2, $1 s: $(lines_after "$since" | grep -c . || true) line(s); run-on-bridge $(($(cpu_ticks "$wrapper") - ticks_w)) ticks, $(memory "$wrapper"); the namespace's journald $(($(cpu_ticks "$journald") - ticks_j)) ticks, $(memory "$journald"); $(guest getconf CLK_TCK) ticks a second"
    silent_since "$since"
    [[ "$(service_state)" == "active success" && "$(service NRestarts)" == "$restarts" && "$(service MainPID)" == "$wrapper" ]]
    [[ -z "$(guest cat "/proc/$wrapper/task/$wrapper/children")" ]]
}

# mark_journal TEXT: a line logged in the guest, once the journal has it
mark_journal() {
    guest logger -t vm-test "$1"
    wait_until guest journalctl -b -t vm-test --grep "^$1\$" --quiet
}

# timed CMD...: runs CMD in the guest and sets TOOK to the seconds it took.
timed() {
    local start=$SECONDS
    guest "$@" >/dev/null
    TOOK=$((SECONDS - start))
}

@test "booted with the bridge absent: the one unit active and waiting, its start the only lines of sniffer's, quiet after; no unit failed" {
    no_unit_failed
    [[ "$(service_state)" == "active success" ]]
    wait_until status_is "$WAITING_TO_APPEAR"
    # the unit's start, and its namespace's journald's, and nothing of its own
    diff -u /dev/null <(all_sniffer_lines | grep -v -e ' systemd\[1\]: ' -e ' systemd-journald\[[0-9]*\]: ' || true)
    quiet_for 30 "booted, bridge absent"
}

@test "a bridge made by hand: nothing while it is down; once up, the banner and one report per frame; removed, the unit active and waiting again, nothing more" {
    local up
    lab made
    wait_until status_is "$WAITING_TO_COME_UP"
    quiet_for 30 "bridge down"
    up="$(guest sh -c 'ip link set br-c031fbf1a197 up && date +%s.%N')"
    wait_until run_has_banner
    note "bridge up to banner: $(elapsed "$up" "$(banner_time)") s"
    [[ "$(service StatusText)" == "Capturing on $LAB_BRIDGE" ]]
    ping_hosts 3
    expect_run_reports 6
    lab down
    waiting_again
}

# The docs' commands as a reader types them, here on a machine with udev;
# service.bats runs the same on one without.
@test "the docs' service and journal commands work with udev: reading, the status, off, on, a rate limit and its revert" {
    local run
    lab up
    wait_until run_has_banner
    expect_run_reports 0
    run_documented_lines read guest
    check_documented_reading sniffer.service
    run_documented_lines status guest
    [[ "${DOCUMENTED_OUTPUT[*]}" == *"Status: \"Capturing on $LAB_BRIDGE\""* ]]
    run_documented off guest
    [[ "$(service_state)" == "inactive success" ]]
    [[ "$(guest systemctl is-enabled sniffer.service || true)" == disabled ]]
    begin_run
    run_documented enable guest
    [[ "$(guest systemctl is-enabled sniffer.service)" == enabled ]]
    wait_until run_has_banner
    run="$(service InvocationID)"
    begin_run
    run_documented rate-limit guest
    [[ "$(service LogRateLimitBurst)" == 10000 ]]
    wait_until new_run_has_banner "$run"
    run="$(service InvocationID)"
    begin_run
    run_documented revert guest
    [[ "$(service LogRateLimitBurst)" == 10000000 ]]
    wait_until new_run_has_banner "$run"
    expect_run_reports 0
    lab down
    waiting_again
}

# One cycle: the bridge made and up, a capture, the bridge removed: its one
# diagnostic, and the unit waiting again.
bridge_cycle() {
    local made
    begin_run
    made="$(guest_now)"
    lab up
    wait_until run_has_banner
    expect_run_reports 0
    begin_run
    lab down
    wait_until bridge_has "$made" gone
    waiting_again
    removal_said_once
}
# removal_said_once: since the mark, sniffer's one diagnostic of the removal
removal_said_once() {
    local lines
    lines="$(run_lines)"
    [[ "$lines" == "Couldn't capture packets: "?* && "$(wc -l <<<"$lines")" -eq 1 ]] ||
        { echo "after the removal: '$lines'" >&2; return 1; }
}

# met_down TIME: the runs of sniffer since TIME that found the bridge down
met_down() { sniffer_lines --since="@${1%.*}" -o cat --grep "^Couldn't " | grep -c . || true; }
# a run other than INVOCATION captures: its banner follows the diagnostics
# of the runs before it that found the bridge down
new_run_captures() { [[ "$(service InvocationID)" != "$1" ]] && run_lines | grep -qxF "$BANNER"; }

@test "a bridge flapping while the service starts: each start captures in the end, never failed; a run that met it down only says so" {
    local start run_id since
    since="$(guest_now)"
    lab up
    wait_until run_has_banner
    # down for 0.2 s in every 0.6 s: under emulation a start of sniffer's
    # capture takes long enough that a faster flapping leaves it hardly any
    # chance to find the bridge up all along (run-on-bridge then waits,
    # active, for as long as that goes on)
    guest systemd-run --unit=flapper --quiet sh -c \
        'while :; do ip link set br-c031fbf1a197 down; sleep 0.2; ip link set br-c031fbf1a197 up; sleep 0.4; done'
    # ten starts in a row are more than the unit's start limit lets pass in
    # a minute, a bound for a crash that comes back: the count begins anew
    guest systemctl reset-failed sniffer.service
    for ((start = 1; start <= 10; start++)); do
        run_id="$(service InvocationID)"
        begin_run
        guest systemctl restart sniffer.service
        wait_until new_run_captures "$run_id" ||
            { echo "start $start: $(met_down "$since") run(s) met the bridge down; the unit's last lines:" >&2
              sniffer_lines --since="@${since%.*}" | tail -n 5 >&2; return 1; }
        [[ "$(service_state)" == "active success" ]]
    done
    guest systemctl stop flapper
    note "10 starts on a flapping bridge: $(met_down "$since") run(s) of sniffer met it down and were followed by another"
    lab down
    waiting_again
}

# the unit's NRestarts is above N
restarted_more_than() { (($(service NRestarts) > $1)); }

@test "signals: a SIGTERM to sniffer or to run-on-bridge alone (systemctl kill --kill-whom=main) stops the unit cleanly, none left; a crash of sniffer tells its signal and is restarted" {
    local signal sniffer restarts since
    # the starts of the test before count against the start limit
    guest systemctl reset-failed sniffer.service
    lab up
    wait_until run_has_banner
    for signal in sniffer main; do
        sniffer="$(guest pgrep -x sniffer -P "$(service MainPID)")"
        if [[ "$signal" == sniffer ]]; then
            guest kill -s TERM "$sniffer"
        else
            guest systemctl kill --kill-whom=main sniffer.service
        fi
        wait_until service_stopped
        [[ "$(service_state)" == "inactive success" ]] || { echo "TERM to $signal: the unit ended '$(service_state)'" >&2; return 1; }
        [[ "$(service ExecMainCode) $(service ExecMainStatus)" == "2 15" ]]
        run ! guest kill -0 "$sniffer"
        begin_run
        guest systemctl start sniffer.service
        wait_until run_has_banner
    done
    restarts="$(service NRestarts)"
    since="$(guest_now)"
    begin_run
    guest kill -s SEGV "$(guest pgrep -x sniffer -P "$(service MainPID)")"
    wait_until restarted_more_than "$restarts"
    guest journalctl -u sniffer.service --since="@${since%.*}" -o cat | grep -q 'Main process exited, code=killed, status=11/SEGV'
    wait_until run_lines_hold_banner
    [[ "$(service_state)" == "active success" ]]
    lab down
    waiting_again
}
run_lines_hold_banner() { run_lines | grep -q -x "$BANNER"; }

# A persistent fault while the bridge is there: libpcap refuses the filter
# (the test library FAIL_SETFILTER_LIB, preloaded) while /run/sniffer-fault
# exists.
fault_status_holds() { [[ "$(service StatusText)" == "Capture failed: Couldn't install filter icmp: "*"; trying again when $LAB_BRIDGE is made anew, or taken down and up" ]]; }

@test "a capture refused while the bridge is there: said once, plain in the status, the unit active; the bridge made anew once it is mended, capture resumes" {
    local made lines
    guest mkdir -p /run/systemd/system/sniffer.service.d
    printf '[Service]\nEnvironment=LD_PRELOAD=/usr/local/lib/sniffer-test/libfail_setfilter.so PCAP_FAIL_WHILE=/run/sniffer-fault\n' |
        vm_write vm /run/systemd/system/sniffer.service.d/fault.conf
    guest touch /run/sniffer-fault
    guest systemctl daemon-reload
    guest systemctl restart sniffer.service
    made="$(guest_now)"
    lab up
    wait_until fault_status_holds
    [[ "$(service_state)" == "active success" ]]
    no_unit_failed
    guest systemctl status sniffer.service | grep -q 'Status: "Capture failed: '
    # the bridge taken down and up meanwhile, again and again, and left
    # there for a minute: the tries that follow are spaced, each says it
    guest sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do ip link set br-c031fbf1a197 down; ip link set br-c031fbf1a197 up; done'
    local wrapper ticks
    wrapper="$(service MainPID)" ticks="$(cpu_ticks "$(service MainPID)")"
    sleep 60
    # the service's own lines since the test began, before the bridge was made
    lines="$(run_lines)"
    note "a persistent fault, the bridge taken down and up 10 times and left there: $(wc -l <<<"$lines") line(s) in $(elapsed "$made" "$(guest_now)") s, $(sniffer_lines --since="@${made%.*}" | grep -c .) in all journals with systemd's; run-on-bridge $(($(cpu_ticks "$wrapper") - ticks)) ticks in the last 60 s, with its tries of sniffer"
    (($(wc -l <<<"$lines") <= 10))
    diff -u /dev/null <(grep -v "^Couldn't install filter icmp: " <<<"$lines")
    [[ "$(service_state)" == "active success" && "$(service MainPID)" == "$wrapper" ]]
    # mended, and the bridge made anew
    guest rm /run/sniffer-fault
    begin_run
    lab down
    lab up
    wait_until run_lines_hold_banner
    ping_hosts 1
    wait_until run_has_at_least_reports 2
    guest rm /run/systemd/system/sniffer.service.d/fault.conf
    guest systemctl daemon-reload
    guest systemctl restart sniffer.service
    lab down
    waiting_again
}

previous_package() { guest cat /root/test/previous; }
multi_user_link() { guest test -L /etc/systemd/system/multi-user.target.wants/sniffer.service; }
# nothing of 1.1.0's units and generator left, dpkg's files as it
# installed them, no unit failed, and sniffer-poll unknown
nothing_old_left() {
    diff -u /dev/null <(guest sh -c 'find /etc/systemd /run/systemd/generator /run/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
        \( -name "*sniffer-poll*" -o -name "*sniffer-no-udev*" -o -name "*sniffer-generator*" -o -name "*br\\\\x2dc031fbf1a197*" -o -xtype l \) -print 2>/dev/null || true')
    diff -u /dev/null <(guest dpkg --verify sniffer)
    no_unit_failed
    [[ "$(guest systemctl show --property=LoadState --value sniffer-poll.service sniffer-no-udev.target | grep . | paste -sd' ')" == "not-found not-found" ]]
}

@test "installed with the bridge absent: the install returns promptly, the unit enabled, active and waiting" {
    guest dpkg --purge sniffer >/dev/null
    no_unit_failed
    timed dpkg -i "/root/test/$(basename "$DEB")"
    note "install with the bridge absent: $TOOK s"
    multi_user_link
    [[ "$(service_state)" == "active success" ]]
    wait_until status_is "$WAITING_TO_APPEAR"
    bridge_cycle
}

# The upgrades from 1.1.0, a table whose rows are the tests below that call
# upgrade_row. 1.1.0 ran sniffer.service here, enabled for the bridge's
# device; sniffer-poll.service, for machines without udev, never ran here.
# A mask says "not this": on sniffer.service the capture stays off, the
# mask kept; on sniffer-poll.service it kept nothing from running, and the
# capture goes on, no link to /dev/null left under the old unit's name.
# upgrade_row CHANGE HOW EXPECTED: 1.1.0 installed, the systemctl command
# CHANGE (or none, -), then the upgrade, HOW: at once, or interrupted
# (killed once 1.1.0's links are gone, half-configured, then completed by
# dpkg --configure -a); then the one unit is EXPECTED: enabled and waiting,
# or disabled or masked, the bridge followed by nothing of it. After it
# nothing of the old units is left, and dpkg told of no failure.
upgrade_row() {
    local change="$1" how="$2" expected="$3" deb="/root/test/$(basename "$DEB")"
    guest test -e /root/test/previous || skip "$(guest cat /root/test/no-previous)"
    guest dpkg --purge sniffer >/dev/null
    # A purge leaves the links that deb-systemd-helper did not record, such
    # as those of the enable in the teardown of a test that failed: none
    # is left for 1.1.0, which would take one for a choice.
    guest sh -c 'rm -f /etc/systemd/system/*.wants/sniffer.service'
    guest dpkg -i "/root/test/$(previous_package)" >/dev/null
    guest test -L "/etc/systemd/system/$BRIDGE_DEVICE.wants/sniffer.service"
    # shellcheck disable=SC2086 # the command's words
    [[ "$change" == - ]] || guest systemctl --quiet $change
    local start=$SECONDS
    if [[ "$how" == interrupted ]]; then
        guest rm -f /run/upgrade-killed
        ran_with 1 guest sh -c 'PATH="/root/test/interrupt:$PATH" exec dpkg -i "$1"' sh "$deb"
        note "$(guest cat /run/upgrade-killed)"
        [[ "$(guest dpkg-query -W -f='${Status}' sniffer)" == "install ok half-configured" ]]
        ran_with 0 guest dpkg --configure -a
    else
        ran_with 0 guest dpkg -i "$deb"
    fi
    note "upgrade from $(previous_package), $change, $how, with the bridge absent: $((SECONDS - start)) s"
    no_failure_told "$stderr"
    run guest systemctl is-enabled sniffer.service
    [[ "$output" == "$expected" ]] || { echo "sniffer.service is $output, not $expected" >&2; return 1; }
    nothing_old_left
    guest test ! -e /var/lib/sniffer
    if [[ "$expected" == enabled ]]; then
        multi_user_link
        waiting_again
    else
        run ! multi_user_link
        [[ "$expected" != masked ]] || [[ "$(guest readlink /etc/systemd/system/sniffer.service)" == /dev/null ]]
        bridge_not_followed
    fi
}
# installed anew, unmasked, as the tests after a row find it
install_anew() {
    guest systemctl --quiet unmask sniffer.service
    guest dpkg --purge sniffer >/dev/null
    guest dpkg -i "/root/test/$(basename "$DEB")" >/dev/null
    multi_user_link
}

@test "upgraded from the previous release, the capture enabled: the one unit enabled and waiting, nothing of the old units left; reinstalled while it captures, it captures again" {
    upgrade_row - at-once enabled
    begin_run
    lab up
    wait_until run_has_banner
    local run
    run="$(service InvocationID)"
    begin_run
    timed dpkg -i "/root/test/$(basename "$DEB")"
    note "reinstall with the bridge there: $TOOK s"
    wait_until new_run_has_banner "$run"
    expect_run_reports 0
    lab down
    waiting_again
}

@test "upgraded from the previous release where the administrator had disabled the capture: the one unit disabled, nothing of the old units left, nothing started when the bridge comes" {
    # the unit that captured where udev runs; sniffer-poll.service stays enabled
    upgrade_row "disable --now sniffer.service" at-once disabled
    install_anew
}

@test "upgraded from the previous release with sniffer-poll.service, which never ran here, masked: the capture carried, no mask left under the old name" {
    upgrade_row "mask sniffer-poll.service" at-once enabled
    bridge_cycle
}

@test "upgraded from the previous release with the capture masked and stopped: the one unit masked, nothing started when the bridge comes" {
    upgrade_row "mask --now sniffer.service" at-once masked
    install_anew
}

@test "upgraded from the previous release, the capture enabled, killed once the old links are gone and then completed: as if it had run once" {
    upgrade_row - interrupted enabled
    bridge_cycle
}

# The package built on the release before, in the guest, and its files.
upgraded_from_package() { guest sh -c 'echo /root/test/upgraded-from/*.deb'; }
# enablement: whether the unit is enabled
enablement() { guest systemctl is-enabled sniffer.service || true; }
# deb_files DEB: the paths of DEB's files and links, not its directories,
# and listed_files those that dpkg lists for the package installed
deb_files() { guest sh -c 'dpkg-deb --fsys-tarfile "$1" | tar -t | sed -n "s|^\./\(.*[^/]\)\$|/\1|p" | sort' sh "$1"; }
listed_files() { guest sh -c 'dpkg -L sniffer | while read -r path; do [ -d "$path" ] || echo "$path"; done | sort'; }
# left_behind OLD-FILES NEW-FILES: of the older build's files, those that
# the newer one lacks and that are still there, but for those that are the
# newer one's under another name (on a merged-/usr host /lib/X and
# /usr/lib/X are one file)
left_behind() {
    # shellcheck disable=SC2046 # one path a line, none with a space
    guest sh -c 'real="$(echo "$1" | while read -r path; do readlink -f "$path"; done)"
        shift
        for path; do
            if [ -e "$path" ] || [ -L "$path" ]; then echo "$real" | grep -qxF "$(readlink -f "$path")" || echo "$path"; fi
        done' sh "$2" $(comm -23 <(echo "$1") <(echo "$2"))
}

# The bridge made and up, its device active, and no job left: nothing of
# sniffer's runs or said a word. The one thing that may happen meanwhile is
# the end of the namespace's journald, which the upgrade restarted: with no
# stream to hold, it ends by itself 30 s after its start, a time that the
# steps since the upgrade may pass on a busy machine, and its sockets go
# with it.
bridge_not_followed() {
    local made
    made="$(journal_mark guest)"
    lab up
    wait_until guest systemctl --quiet is-active "$BRIDGE_DEVICE"
    wait_until guest sh -c '[ -z "$(systemctl list-jobs --no-legend)" ]'
    [[ "$(service_state)" == "inactive success" ]]
    run -1 guest pgrep -x sniffer
    local journald='systemd-journald(-varlink)?@sniffer\.(service|socket)'
    diff -u /dev/null <(lines_after "$made" |
        grep -vE "^[0-9.]+ systemd\[1\]: ($journald: (Deactivated successfully|Consumed .*)|Closed $journald( - .*)?)\.\$" || true)
    lab down
    wait_until bridge_has "$made" gone
}

@test "the package built on the release before, as an upgrade to this one leaves it: it follows its bridge; upgraded to this release's, it leaves nothing under the old paths and stays enabled or disabled" {
    guest test -d /root/test/upgraded-from || skip "$(guest cat /root/test/no-upgraded-from)"
    local old new="/root/test/$(basename "$DEB")" old_files new_files choice before
    old="$(upgraded_from_package)"
    old_files="$(deb_files "$old")" new_files="$(deb_files "$new")"
    guest dpkg --purge sniffer >/dev/null
    for choice in installed disabled; do
        # the older build installed anew, then over the newer one (the same
        # files, under the old paths again) and disabled by the administrator
        guest dpkg -i "$old" >/dev/null
        if [[ "$choice" == installed ]]; then
            multi_user_link
            bridge_cycle
        else
            guest systemctl --quiet disable --now sniffer.service
        fi
        before="$(enablement)"
        guest dpkg -i "$new" >/dev/null
        diff -u <(echo "$before") <(enablement)
        diff -u <(echo "$new_files") <(listed_files)
        diff -u /dev/null <(left_behind "$old_files" "$new_files")
        # no file lost to the two names of one file, and systemd runs the new unit
        diff -u /dev/null <(guest dpkg --verify sniffer)
        grep -qxF "$(service FragmentPath)" <<<"$new_files"
        [[ "$(service NeedDaemonReload)" == no ]]
        diff -u /dev/null <(guest find /etc/systemd/system -xtype l)
        # enabled, the link to the unit stays (is-enabled, and no link to
        # nowhere); disabled, the bridge starts nothing
        if [[ "$choice" == installed ]]; then multi_user_link; else bridge_not_followed; fi
    done
    # enabled again, as installed, for the tests after
    guest systemctl --quiet enable --now sniffer.service
    multi_user_link
    no_unit_failed
}

# The engines' containers: a busybox image, two on the network, pings
# between them.
engine_image() { guest sh -c "tar -C /root/image -c . | $1 import - lab-busybox >/dev/null"; }
container_ip() { guest "$ENGINE" inspect --format "{{(index .NetworkSettings.Networks \"$NETWORK\").IPAddress}}" "$1"; }
ping_containers() { guest "$ENGINE" exec c1 ping -q -c "$1" -i 0.2 -W 5 "$C2_IP" >/dev/null; }
run_container() { guest "$ENGINE" run -d --name "$1" --network "$NETWORK" "${@:2}" lab-busybox sleep 1d >/dev/null; }

# delays FROM: the bridge's appearance and up after FROM, and the banner after
# those, as one line.
delays() {
    local appeared up banner
    appeared="$(bridge_seen "$1" appeared)" up="$(bridge_seen "$1" up)" banner="$(banner_time)"
    echo "bridge appeared $(elapsed "$1" "$appeared") s after the command, up $(elapsed "$appeared" "$up") s later, banner $(elapsed "$up" "$banner") s after up"
}

# engine_cycle CMD...: CMD brings the bridge with the engine's containers
# c1 and c2 on it; they exchange pings, exactly reported; then they and the
# bridge go (REMOVE, a function), and the unit waits again, the removal said
# at most once.
engine_cycle() {
    local start
    begin_run
    start="$(guest_now)"
    "$@"
    wait_until run_has_banner
    note "$ENGINE, cycle $cycle: $(delays "$start")"
    C2_IP="$(container_ip c2)"
    ping_containers 3
    expect_run_reports 6
    begin_run
    start="$(guest_now)"
    remove
    wait_until bridge_has "$start" gone
    waiting_again
    (($(run_lines | grep -c .) <= 1))
    diff -u /dev/null <(run_lines | grep -v "^Couldn't capture packets: " || true)
}

@test "Podman: 5 times the bridge comes with the first container on the network, captured at once and exactly, and goes with the last; the unit waits again" {
    ENGINE=podman
    engine_image podman
    # Podman 4.3 names the bridge in the network's file only
    guest sh -c "podman network create $NETWORK >/dev/null && sed -i 's/\"network_interface\": \"[^\"]*\"/\"network_interface\": \"$LAB_BRIDGE\"/' /etc/containers/networks/$NETWORK.json"
    send_sentinel() { ping_containers 1; }
    containers() { run_container c1 --cap-add=NET_RAW && run_container c2 --cap-add=NET_RAW; }
    remove() { guest podman rm -f -t 0 c1 c2 >/dev/null; }
    local cycle
    for ((cycle = 1; cycle <= 5; cycle++)); do engine_cycle containers; done
}

@test "Docker: 5 times its network made, captured at once and exactly, removed, the unit waiting again; made again, captured with nothing logged between" {
    ENGINE=docker
    timed systemctl start docker.service
    note "docker.service started in $TOOK s"
    engine_image docker
    send_sentinel() { ping_containers 1; }
    network_and_containers() {
        guest docker network create -o com.docker.network.bridge.name="$LAB_BRIDGE" "$NETWORK" >/dev/null &&
            run_container c1 && run_container c2
    }
    remove() { guest docker rm -f c1 c2 >/dev/null && guest docker network rm "$NETWORK" >/dev/null; }
    local cycle
    for ((cycle = 1; cycle <= 5; cycle++)); do engine_cycle network_and_containers; done
    # nothing from the last removal until the bridge is there again
    local ended start
    ended="$(guest_now)"
    start="$ended"
    begin_run
    guest docker network create -o com.docker.network.bridge.name="$LAB_BRIDGE" "$NETWORK" >/dev/null
    wait_until run_has_banner
    diff -u /dev/null <(all_sniffer_lines --since="@${ended%.*}" --until="@$(bridge_seen "$start" appeared | cut -d. -f1)")
    note "Docker, made again: $(delays "$start")"
    # the network stays, and Docker starts at the next boot
    guest systemctl enable docker.service 2>/dev/null
}

# The fleet's tunnel on the kernel's own WireGuard module, which
# tests/fleet.bats cannot reach (this machine's kernel has none, and its
# containers run wireguard-go): the recipe's set-up-host on the machine, the
# collector's end of the tunnel in a network namespace of the machine's,
# joined by a veth. wireguard-tools comes from the archive, as the package's
# release has it, and goes again after the test.
FLEET_EXAMPLES=/usr/share/doc/sniffer/examples/fleet
tunnel_tools_in() {
    local dir="$BATS_TEST_TMPDIR/wireguard"
    mkdir -p "$dir"
    (cd "$dir" && apt-get download -q=2 wireguard-tools 2>/dev/null) || { echo "could not download wireguard-tools" >&2; return 1; }
    vm_write vm /root/wireguard-tools.deb <"$dir"/wireguard-tools_*.deb
    guest dpkg -i /root/wireguard-tools.deb >/dev/null
}
tunnel_collector_up() {
    guest sh -e -c 'ip netns add fleet-collector
        ip link add fleet-host type veth peer name fleet-collector netns fleet-collector
        ip addr add 192.0.2.11/24 dev fleet-host && ip link set fleet-host up
        ip -n fleet-collector addr add 192.0.2.1/24 dev fleet-collector && ip -n fleet-collector link set fleet-collector up
        umask 077 && wg genkey >/root/fleet-collector.key
        ip -n fleet-collector link add sniffer-fleet type wireguard
        ip netns exec fleet-collector wg set sniffer-fleet private-key /root/fleet-collector.key listen-port 51820
        ip -n fleet-collector addr add 10.77.0.1/24 dev sniffer-fleet && ip -n fleet-collector link set sniffer-fleet up'
}
tunnel_down() {
    guest sh -c 'systemctl disable --now --quiet wg-quick@sniffer-fleet.service
        rm -f /etc/wireguard/sniffer-fleet.conf /root/fleet-collector.key /root/wireguard-tools.deb
        ip netns del fleet-collector; ip link del fleet-host; dpkg --purge wireguard-tools >/dev/null'
}
tunnel_ping() { guest ping -q -n -c 1 -W 3 "$@" 10.77.0.1 >/dev/null; }

@test "the fleet's tunnel as set-up-host makes it runs on the kernel's WireGuard module, and carries the host's packets from its one address alone" {
    local collector_key host_key
    tunnel_tools_in
    tunnel_collector_up
    collector_key="$(guest sh -c 'wg pubkey </root/fleet-collector.key')"
    guest "$FLEET_EXAMPLES/set-up-host" "$collector_key" 10.77.0.11 192.0.2.1 >/dev/null
    host_key="$(guest wg show sniffer-fleet public-key)"
    guest ip netns exec fleet-collector wg set sniffer-fleet peer "$host_key" allowed-ips 10.77.0.11/32
    # the kernel's interface, not a userspace one over a tun device
    guest ip -details link show sniffer-fleet | grep -q -w wireguard
    wait_until tunnel_ping
    # another address on the host's end of the tunnel: the collector's end
    # drops what comes from it
    guest ip addr add 10.77.0.12/32 dev sniffer-fleet
    run ! tunnel_ping -I 10.77.0.12
    tunnel_ping -I 10.77.0.11
    tunnel_down
    no_unit_failed
}

@test "booted with Docker's network there: Docker makes the bridge again at its start, and capture starts by itself" {
    vm_poweroff vm
    step_time boot
    boot
    step_time
    watch_links
    wait_until run_has_banner
    note "boot to banner: $(guest cut -d' ' -f1 /proc/uptime) s of uptime"
    no_unit_failed
}
