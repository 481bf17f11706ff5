#!/usr/bin/env bats
# Many hosts, one collector: each host's journal, sniffer's reports among
# it, forwarded by systemd-journal-upload to systemd-journal-remote, set up
# with the recipe the package ships in its examples. Two hosts and the
# collector are pristine Debian machines booted in containers, joined by
# links of the test's own; a namespace outside the fleet sits on the same
# link. The tests run in order, one life of the fleet.

load helpers
load container

DEADLINE_SECONDS=30
EXAMPLES=/usr/share/doc/sniffer/examples/fleet
COLLECTOR_IP=198.51.100.1
OUTSIDER_IP=198.51.100.99
declare -g -A HOST_IP=([host1]=198.51.100.11 [host2]=198.51.100.12)
PINGS=20

setup_file() {
    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers"
    export FLEET_PREFIX="snf$$r${RANDOM}${RANDOM}"
    DEB="$("$TESTS_DIR/../scripts/package.sh" "$BATS_FILE_TMPDIR/packages")"
    local root="$BATS_FILE_TMPDIR/root" certificates="$BATS_FILE_TMPDIR/certificates" name certificate
    # shellcheck disable=SC2046 # one package a word
    container_make "$root" systemd systemd-sysv iproute2 iputils-ping systemd-journal-remote nftables \
        $(package_depends "$DEB") || return 1
    install -D -t "$root/root/test" "$DEB" "$TESTS_DIR/service-lab" "$TESTS_DIR/../scripts/lab.bash"
    "$TESTS_DIR/../doc/examples/fleet/make-certificate" "$certificates" journal-collector "$COLLECTOR_IP" >/dev/null
    for name in collector host1 host2; do
        cp -a "$root" "$root-$name"
        echo "$name" >"$root-$name/etc/hostname"
        od -A n -N 16 -t x1 /dev/urandom | tr -d ' \n' >"$root-$name/etc/machine-id"
        echo "$COLLECTOR_IP journal-collector" >>"$root-$name/etc/hosts"
        # the collector's certificate names the name the hosts reach it by
        certificate="$name"
        [[ "$name" != collector ]] || certificate=journal-collector
        [[ -e "$certificates/$certificate.pem" ]] ||
            "$TESTS_DIR/../doc/examples/fleet/make-certificate" "$certificates" "$certificate" >/dev/null
        install -m 600 "$certificates/$certificate.key.pem" "$root-$name/root/test/key.pem"
        install -m 644 "$certificates/$certificate.pem" "$root-$name/root/test/cert.pem"
        install -m 644 "$certificates/ca.pem" "$root-$name/root/test/ca.pem"
    done
    rm -rf "$root"
    fleet_links_up || return 1
    for name in collector host1 host2; do
        container_boot "$name" "$root-$name" "$FLEET_PREFIX-$name" || return 1
        in_container "$name" dpkg -i "/root/test/$(basename "$DEB")" >/dev/null
    done
    set_up_collector
    for name in host1 host2; do set_up_host "$name"; done
}

teardown_file() {
    local name
    for name in collector host1 host2; do container_remove "$name"; done
    fleet_links_down
}

setup() { :; }
teardown() { :; }

# The fleet's link: a bridge in the collector's namespace, with a port for
# each host and one for the outsider.
fleet_links_up() {
    local name ns="$FLEET_PREFIX-collector"
    for name in collector host1 host2 outsider; do
        ip netns add "$FLEET_PREFIX-$name" && ip -n "$FLEET_PREFIX-$name" link set lo up || return 1
    done
    ip -n "$ns" link add fleet0 type bridge && ip -n "$ns" link set fleet0 up &&
        ip -n "$ns" addr add "$COLLECTOR_IP/24" dev fleet0 || return 1
    fleet_port host1 "${HOST_IP[host1]}" && fleet_port host2 "${HOST_IP[host2]}" &&
        fleet_port outsider "$OUTSIDER_IP"
}

fleet_port() {
    local ns="$FLEET_PREFIX-collector" peer="$FLEET_PREFIX-$1"
    ip -n "$ns" link add "$1" type veth peer name eth0 netns "$peer" &&
        ip -n "$ns" link set "$1" master fleet0 up &&
        ip -n "$peer" addr add "$2/24" dev eth0 && ip -n "$peer" link set eth0 up
}

fleet_links_down() {
    local name
    for name in collector host1 host2 outsider; do
        ip netns del "$FLEET_PREFIX-$name" 2>/dev/null || true
    done
}

# The recipe, step by step, with the files the package installed.
set_up_collector() {
    in_container collector sh -e -c "
        install -d -m 0750 -g systemd-journal-remote /etc/ssl/journal-remote
        install -m 0640 -g systemd-journal-remote /root/test/key.pem /etc/ssl/journal-remote/key.pem
        install -m 0644 /root/test/cert.pem /etc/ssl/journal-remote/cert.pem
        install -m 0644 /root/test/ca.pem /etc/ssl/journal-remote/ca.pem
        install -D -m 0644 -t /etc/systemd/journal-remote.conf.d $EXAMPLES/collector/journal-remote.conf.d/sniffer-fleet.conf
        install -D -m 0644 -t /etc/nftables.d $EXAMPLES/collector/sniffer-fleet.nft $EXAMPLES/collector/sniffer-fleet-hosts.nft
        nft -f /etc/nftables.d/sniffer-fleet.nft
        systemctl enable --now systemd-journal-remote.socket"
}

set_up_host() {
    in_container "$1" sh -e -c "
        install -d -m 0750 -g systemd-journal /etc/ssl/journal-upload
        install -m 0640 -g systemd-journal /root/test/key.pem /etc/ssl/journal-upload/key.pem
        install -m 0644 /root/test/cert.pem /etc/ssl/journal-upload/cert.pem
        install -m 0644 /root/test/ca.pem /etc/ssl/journal-upload/ca.pem
        install -D -m 0644 -t /etc/systemd/journal-upload.conf.d $EXAMPLES/host/journal-upload.conf.d/sniffer-fleet.conf
        install -D -m 0644 -t /etc/systemd/system/systemd-journal-upload.service.d $EXAMPLES/host/systemd-journal-upload.service.d/retry.conf
        systemctl daemon-reload
        systemctl enable --now systemd-journal-upload.service"
}

lab() { in_container "$1" /root/test/service-lab "${@:2}"; }
service() { in_container "$1" systemctl show --property="$2" --value sniffer.service; }
ping_in() { lab "$1" on h1 ping -q -n -c "$2" -i 0.05 -W 2 "$H2_IP" >/dev/null; }

# The lines of a host's current run of the service, in its own journal and
# in the collector's file for the host's address.
run_lines_on_host() {
    in_container "$1" journalctl --quiet --output=cat _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)"
}
run_lines_on_collector() {
    in_container collector journalctl --quiet --output=cat --file="/var/log/journal/remote/remote-${HOST_IP[$1]}*.journal" \
        _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)"
}
run_reports_on_collector() { run_lines_on_collector "$1" | grep -c -x "$REPORT" || true; }
collector_has_reports() { (($(run_reports_on_collector "$1") >= $2)); }
host_has_reports() { (($(run_lines_on_host "$1" | grep -c -x "$REPORT") >= $2)); }
# not a run that has ended and waits to be restarted
capturing() { [[ "$(service "$1" SubState)" == running && "$(run_lines_on_host "$1" | head -n 1)" == "$BANNER" ]]; }

# expect_run_on_collector HOST N [REPEATS]: after a sentinel, the collector
# holds exactly the banner and N + 2 reports of the host's current run, and
# REPEATS of its entries (0 unless given) once more, each right after itself:
# the uploader sends the entry it sent last again each time it starts anew.
expect_run_on_collector() {
    local expected=$(($2 + 2)) repeats="${3:-0}"
    ping_in "$1" 1
    wait_until collector_has_reports "$1" $((expected + repeats))
    run_lines_on_collector "$1" >"$BATS_TEST_TMPDIR/collector-run"
    if [[ "$(repeats <(banner_and_reports "$expected") "$BATS_TEST_TMPDIR/collector-run")" != "$repeats" ]]; then
        echo "expected the banner and $expected reports, $repeats of them repeated:" >&2
        diff -u <(banner_and_reports "$expected") "$BATS_TEST_TMPDIR/collector-run" >&2
        return 1
    fi
}

# A run of sniffer on a host: its lab made, the banner in its journal, a
# ping exchange.
capture_on() {
    lab "$1" up
    wait_until capturing "$1"
    ping_in "$1" "$PINGS"
}

@test "over HTTPS, the collector holds each host's banner and every report, in order, in that host's file" {
    capture_on host1
    capture_on host2
    expect_run_on_collector host1 $((2 * PINGS))
    expect_run_on_collector host2 $((2 * PINGS))
    # each file holds its own host's entries only
    for name in host1 host2; do
        diff -u <(echo "$name") <(in_container collector journalctl --quiet --output=cat \
            --file="/var/log/journal/remote/remote-${HOST_IP[$name]}*.journal" --field=_HOSTNAME)
    done
}

@test "a connection from an address outside the fleet is refused; a host's is taken" {
    run ! ip netns exec "$FLEET_PREFIX-outsider" timeout 5 bash -c "exec 3<>/dev/tcp/$COLLECTOR_IP/19532"
    [[ "$output" == *"Connection refused"* ]]
    in_container host1 timeout 5 bash -c "exec 3<>/dev/tcp/$COLLECTOR_IP/19532"
}

# Every entry of sniffer's from a host, as the host's own journal and as the
# collector's file for it hold them: time stamp to the microsecond, sender
# and message. Lines read together get one time stamp, so entries can be
# alike.
entries_on_host() { in_container "$1" journalctl --quiet --output=short-unix _SYSTEMD_UNIT=sniffer.service; }
entries_on_collector() {
    in_container collector journalctl --quiet --output=short-unix _SYSTEMD_UNIT=sniffer.service \
        --file="/var/log/journal/remote/remote-${HOST_IP[$1]}*.journal"
}

# repeats HOST-ENTRIES COLLECTOR-ENTRIES: how many entries the collector
# holds twice in a row beyond the host's own, if, those aside, it holds the
# host's entries exactly and in order; fails otherwise.
repeats() {
    awk 'NR == FNR { host[++n] = $0; next }
        { if (i < n && $0 == host[i + 1]) { i++ } else if (FNR > 1 && $0 == last) { r++ } else { exit 1 }
          last = $0 }
        END { if (i != n) exit 1; print r + 0 }' "$1" "$2"
}
collector_caught_up() {
    entries_on_host "$1" >"$BATS_TEST_TMPDIR/host"
    entries_on_collector "$1" >"$BATS_TEST_TMPDIR/collector"
    REPEATS="$(repeats "$BATS_TEST_TMPDIR/host" "$BATS_TEST_TMPDIR/collector")"
}

# expect_history HOST REPEATS: the collector holds every entry of sniffer's
# that the host's journal holds, in order, and REPEATS of them twice: the
# uploader sends the entry it sent last again each time it starts anew.
expect_history() {
    wait_until collector_caught_up "$1" || {
        diff -u "$BATS_TEST_TMPDIR/host" "$BATS_TEST_TMPDIR/collector" | head -n 20 >&2
        return 1
    }
    echo "$1: $(wc -l <"$BATS_TEST_TMPDIR/host") entries of sniffer's in all, $REPEATS sent twice;" \
        "uploader restarts since boot: $(in_container "$1" systemctl show --property=NRestarts --value systemd-journal-upload.service)" >&3
    [[ "$REPEATS" == "$2" ]] || { echo "expected $2 entries sent twice, found $REPEATS" >&2; return 1; }
}

leader_changed() { [[ "$(container_leader "$1" 2>/dev/null)" != "$2" ]]; }

@test "a host rebooted: the reports of its next run arrive" {
    local leader
    # the namespace of the host's link, and the lab's bridge in it, would
    # outlive the reboot
    lab host1 down
    leader="$(container_leader host1)"
    in_container host1 systemctl reboot || true
    wait_until leader_changed host1 "$leader"
    container_running host1
    capture_on host1
    expect_run_on_collector host1 $((2 * PINGS))
    expect_history host1 0
}

@test "the collector stopped and started again: the reports made meanwhile arrive" {
    # the run goes on from the first test; the last entry that the uploader
    # sends before the outage is one of its reports, and the one it sends
    # again once the collector is back
    expect_run_on_collector host2 $((2 * PINGS + 2))
    in_container collector systemctl stop systemd-journal-remote.socket systemd-journal-remote.service
    ping_in host2 "$PINGS"
    wait_until host_has_reports host2 $((2 * PINGS + 4 + 2 * PINGS))
    in_container collector systemctl start systemd-journal-remote.socket
    expect_run_on_collector host2 $((2 * PINGS + 4 + 2 * PINGS)) 1
    expect_history host2 1
}
