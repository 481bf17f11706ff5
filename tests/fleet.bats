#!/usr/bin/env bats
# Many hosts, one collector: each host's journal namespace of sniffer's,
# and its system journal, forwarded by systemd-journal-upload to
# systemd-journal-remote, set up with the recipe the package ships in its
# examples. Two hosts and the collector are pristine Debian machines booted
# in containers, joined by a link of the test's own; a namespace outside
# the fleet sits on the same link. The tests run in order, one life of the
# fleet.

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
    export FLEET_ROOT="$BATS_FILE_TMPDIR/root"
    local root="$FLEET_ROOT" certificates="$BATS_FILE_TMPDIR/certificates" name certificate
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
    set_up_collector || { in_container collector journalctl --boot --no-pager --lines=40 >&2; return 1; }
    for name in host1 host2; do set_up_host "$name"; done
}

teardown_file() {
    local name
    for name in collector host1 host2; do container_remove "$name"; done
    fleet_links_down
}

setup() { :; }
teardown() { :; }

# The fleet's link: a bridge in a namespace of its own, with a port for
# the collector, each host and the outsider, each in a namespace of its
# own.
fleet_links_up() {
    local link="$FLEET_PREFIX-link"
    ip netns add "$link" && ip -n "$link" link add fleet0 type bridge && ip -n "$link" link set fleet0 up &&
        fleet_port collector "$COLLECTOR_IP" && fleet_port host1 "${HOST_IP[host1]}" &&
        fleet_port host2 "${HOST_IP[host2]}" && fleet_port outsider "$OUTSIDER_IP"
}

fleet_port() {
    local link="$FLEET_PREFIX-link" peer="$FLEET_PREFIX-$1"
    ip netns add "$peer" && ip -n "$peer" link set lo up &&
        ip -n "$link" link add "$1" type veth peer name eth0 netns "$peer" &&
        ip -n "$link" link set "$1" master fleet0 up &&
        ip -n "$peer" addr add "$2/24" dev eth0 && ip -n "$peer" link set eth0 up
}

fleet_links_down() {
    local name
    for name in collector host1 host2 outsider link; do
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
        install -m 0644 -t /etc/systemd/system $EXAMPLES/collector/sniffer-fleet-firewall.service
        install -D -m 0644 -t /etc/systemd/system/systemd-journal-remote.socket.d $EXAMPLES/collector/systemd-journal-remote.socket.d/sniffer-fleet.conf
        systemctl daemon-reload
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
        install -m 0644 -t /etc/systemd/system $EXAMPLES/host/sniffer-fleet-upload.service
        systemctl daemon-reload
        systemctl enable --now systemd-journal-upload.service sniffer-fleet-upload.service"
}

lab() { in_container "$1" /root/test/service-lab "${@:2}"; }
service() { in_container "$1" systemctl show --property="$2" --value sniffer-poll.service; }
ping_in() { lab "$1" on h1 ping -q -n -c "$2" -i 0.05 -W 2 "$H2_IP" >/dev/null; }

# The lines of a host's current run of the service, in its journal
# namespace and in the collector's file for the host's address.
run_lines_on_host() {
    in_container "$1" journalctl --namespace=sniffer --quiet --output=cat \
        _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)"
}
host_file() { echo "/var/log/journal/remote/remote-${HOST_IP[$1]}*.journal"; }
run_lines_on_collector() {
    in_container collector journalctl --quiet --output=cat --file="$(host_file "$1")" _NAMESPACE=sniffer \
        _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)"
}
run_reports_on_collector() { run_lines_on_collector "$1" | grep -c -x "$REPORT" || true; }
collector_has_reports() { (($(run_reports_on_collector "$1") >= $2)); }
host_has_reports() { (($(run_lines_on_host "$1" | grep -c -x "$REPORT") >= $2)); }
# not a run that has ended and waits to be restarted
capturing() { [[ "$(service "$1" SubState)" == running && "$(run_lines_on_host "$1" | head -n 1)" == "$BANNER" ]]; }

# The namespace's uploader sends the entry that it sent last once more each
# time it starts anew from the place it saved. uploader_starts HOST: how
# often it has started on the host, in every boot; the first start had no
# place saved.
UNIT_STARTED=39f53479d3a045ac8e11786248231fbf
uploader_starts() {
    in_container "$1" journalctl --quiet --output=cat _PID=1 UNIT=sniffer-fleet-upload.service \
        MESSAGE_ID="$UNIT_STARTED" | wc -l
}

# repeats SENT RECEIVED: how many entries RECEIVED holds twice in a row
# beyond those of SENT, if, those aside, it holds SENT exactly and in
# order; fails otherwise. Entries alike (a report read with the one before
# it gets its time stamp) are one entry sent again or two sent once: the
# count is the same.
repeats() {
    awk 'NR == FNR { sent[++n] = $0; next }
        { if (i < n && $0 == sent[i + 1]) { i++ } else if (FNR > 1 && $0 == last) { r++ } else { exit 1 }
          last = $0 }
        END { if (i != n) exit 1; print r + 0 }' "$1" "$2"
}

# expect_repeats_within_starts HOST: the REPEATS found are one per start of
# the host's uploader after its first, at most.
expect_repeats_within_starts() {
    local starts
    starts="$(uploader_starts "$1")"
    echo "$1: $REPEATS entries sent twice; uploader starts: $starts" >&3
    ((REPEATS <= starts - 1)) || {
        echo "$1: $REPEATS entries sent twice, but the uploader started only $starts times" >&2
        return 1
    }
}

# expect_run_on_collector HOST N: after a sentinel, the collector holds the
# banner and N + 2 reports of the host's current run, in order, each sent
# twice at most when the uploader started again right after sending it.
expect_run_on_collector() {
    local expected=$(($2 + 2))
    ping_in "$1" 1
    wait_until collector_has_reports "$1" "$expected"
    run_lines_on_collector "$1" >"$BATS_TEST_TMPDIR/collector-run"
    REPEATS="$(repeats <(banner_and_reports "$expected") "$BATS_TEST_TMPDIR/collector-run")" || {
        echo "expected the banner and $expected reports:" >&2
        diff -u <(banner_and_reports "$expected") "$BATS_TEST_TMPDIR/collector-run" >&2
        return 1
    }
    expect_repeats_within_starts "$1"
}

# A run of sniffer on a host: its lab made, the banner in its journal, a
# ping exchange.
capture_on() {
    lab "$1" up
    wait_until capturing "$1"
    ping_in "$1" "$PINGS"
}

# The port takes a host's connection and refuses the outsider's.
expect_port_open_to_the_fleet_only() {
    run ! ip netns exec "$FLEET_PREFIX-outsider" timeout 5 bash -c "exec 3<>/dev/tcp/$COLLECTOR_IP/19532"
    [[ "$output" == *"Connection refused"* ]] || { echo "the outsider's connection: $output" >&2; return 1; }
    in_container host1 timeout 5 bash -c "exec 3<>/dev/tcp/$COLLECTOR_IP/19532"
}

leader_changed() { [[ "$(container_leader "$1" 2>/dev/null)" != "$2" ]]; }
reboot_container() {
    local leader
    leader="$(container_leader "$1")"
    in_container "$1" systemctl reboot || true
    wait_until leader_changed "$1" "$leader"
    container_running "$1"
}

# The collector, powered off, booted again as a machine is: with the
# network of a new kernel, none of the last one's rules and sockets in it,
# on the same network card.
boot_collector_again() {
    local ns="$FLEET_PREFIX-collector" mac
    mac="$(ip -n "$ns" -brief link show eth0 | awk '{ print $3 }')"
    ip -n "$FLEET_PREFIX-link" link del collector
    ip netns del "$ns"
    fleet_port collector "$COLLECTOR_IP" && ip -n "$ns" link set eth0 address "$mac"
    container_boot collector "$FLEET_ROOT-collector" "$ns"
}

@test "over HTTPS, the collector holds each host's banner and every report, in order, in that host's file, across a rotation" {
    capture_on host1
    # the sentinel's reports go to a new file of the namespace's journal
    in_container host1 journalctl --namespace=sniffer --rotate
    capture_on host2
    expect_run_on_collector host1 $((2 * PINGS))
    expect_run_on_collector host2 $((2 * PINGS))
    # each file holds its own host's entries only
    for name in host1 host2; do
        diff -u <(echo "$name") <(in_container collector journalctl --quiet --output=cat \
            --file="$(host_file "$name")" --field=_HOSTNAME)
    done
    # systemd's lines about the service come from the system journal's
    # uploader into the same file, and the unit's view shows both
    wait_until unit_view_on_collector_holds_both host1
}

unit_view_on_collector_holds_both() {
    in_container collector journalctl --quiet --output=cat --file="$(host_file "$1")" --unit=sniffer-poll.service \
        >"$BATS_TEST_TMPDIR/unit"
    grep -q -x "Started sniffer-poll.service - .*" "$BATS_TEST_TMPDIR/unit" && grep -q -x "$BANNER" "$BATS_TEST_TMPDIR/unit"
}

@test "a connection from an address outside the fleet is refused; a host's is taken" {
    expect_port_open_to_the_fleet_only
}

# Every entry of the host's journal namespace, as the host holds it and as
# the collector's file for the host does: time stamp to the microsecond,
# sender and message.
entries_on_host() { in_container "$1" journalctl --namespace=sniffer --quiet --output=short-unix; }
entries_on_collector() {
    in_container collector journalctl --quiet --output=short-unix _NAMESPACE=sniffer \
        --file="$(host_file "$1")"
}
collector_caught_up() {
    entries_on_host "$1" >"$BATS_TEST_TMPDIR/host"
    entries_on_collector "$1" >"$BATS_TEST_TMPDIR/collector"
    REPEATS="$(repeats "$BATS_TEST_TMPDIR/host" "$BATS_TEST_TMPDIR/collector")"
}

# expect_history HOST: the collector holds every entry of the host's
# namespace, in order, and the repeats that the uploader's starts explain.
expect_history() {
    wait_until collector_caught_up "$1" || {
        diff -u "$BATS_TEST_TMPDIR/host" "$BATS_TEST_TMPDIR/collector" | head -n 20 >&2
        return 1
    }
    echo "$1: $(wc -l <"$BATS_TEST_TMPDIR/host") entries in its namespace" >&3
    expect_repeats_within_starts "$1"
}

@test "a host rebooted: the reports of its next run arrive" {
    # the namespace of the host's link, and the lab's bridge in it, would
    # outlive the reboot
    lab host1 down
    reboot_container host1
    capture_on host1
    expect_run_on_collector host1 $((2 * PINGS))
    expect_history host1
}

@test "the collector powered off and booted again: the port is still the fleet's alone, the reports made meanwhile and since arrive" {
    # host2's run goes on from the first test, host1's from the last
    expect_run_on_collector host2 $((2 * PINGS + 2))
    container_stop collector
    ping_in host2 "$PINGS"
    wait_until host_has_reports host2 $((2 * PINGS + 4 + 2 * PINGS))
    boot_collector_again
    expect_port_open_to_the_fleet_only
    ping_in host1 "$PINGS"
    expect_run_on_collector host2 $((2 * PINGS + 4 + 2 * PINGS))
    expect_run_on_collector host1 $((2 * PINGS + 2 + 2 * PINGS))
    expect_history host2
    expect_history host1
}
