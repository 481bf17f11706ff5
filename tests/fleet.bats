#!/usr/bin/env bats
# Many hosts, one collector: each host's journal namespace of sniffer's,
# and its system journal, forwarded by systemd-journal-upload to
# systemd-journal-remote through the fleet's WireGuard tunnel, set up with
# the recipe the package ships in its examples. Two hosts, the collector and
# an outsider are pristine Debian machines booted in containers, joined by a
# link of the test's own. The collector, without the package, runs the
# recipe's collector steps from a copy of the recipe; it runs two collector
# instances, one for each host. The tests run in order, one life of the
# fleet.
#
# This machine's kernel has no WireGuard module: wg-quick, finding none,
# runs Debian's userspace implementation, wireguard-go, over /dev/net/tun
# (which systemd-nspawn gives each container), with the same configuration
# as the kernel's module would take. tests/vm.bats checks the module.

load helpers
load container
load fleet
load documented

DEADLINE_SECONDS=30
EXAMPLES=/usr/share/doc/sniffer/examples/fleet
# the link's addresses, and those of the tunnel, which name the hosts' files
# on the collector
# (doc/fleet.md's, whose blocks the tests run as it shows them)
COLLECTOR_IP=203.0.113.1
OUTSIDER_IP=203.0.113.99
declare -g -A HOST_LINK_IP=([host1]=203.0.113.11 [host2]=203.0.113.12)
COLLECTOR_TUNNEL_IP=198.51.100.1
OUTSIDER_TUNNEL_IP=198.51.100.99
declare -g -A HOST_IP=([host1]=198.51.100.11 [host2]=198.51.100.12)
MACHINES=(collector host1 host2 outsider)
PINGS=20

setup_file() {
    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers"
    export FLEET_PREFIX="snf$$r${RANDOM}${RANDOM}"
    DEB="$(package_under_test "$BATS_FILE_TMPDIR/packages")"
    export FLEET_ROOT="$BATS_FILE_TMPDIR/root"
    local root="$FLEET_ROOT" certificates="$BATS_FILE_TMPDIR/certificates" name certificate
    # shellcheck disable=SC2046 # one package a word
    container_make "$root" systemd systemd-sysv iproute2 iputils-ping systemd-journal-remote nftables jq \
        wireguard-tools wireguard-go sudo \
        $(package_depends "$DEB") || return 1
    install -D -t "$root/root/test" "$DEB" "$TESTS_DIR/service-lab" "$TESTS_DIR/../scripts/lab.bash"
    "$TESTS_DIR/../doc/examples/fleet/make-certificate" "$certificates" journal-collector "$COLLECTOR_TUNNEL_IP" >/dev/null
    for name in "${MACHINES[@]}"; do
        cp -a "$root" "$root-$name"
        echo "$name" >"$root-$name/etc/hostname"
        od -A n -N 16 -t x1 /dev/urandom | tr -d ' \n' >"$root-$name/etc/machine-id"
        echo "$COLLECTOR_TUNNEL_IP journal-collector" >>"$root-$name/etc/hosts"
        # the collector's certificate names the name the hosts reach it by;
        # the outsider holds a copy of host1's, as if it were stolen:
        # journal-remote checks none
        certificate="$name"
        [[ "$name" != collector ]] || certificate=journal-collector
        [[ "$name" != outsider ]] || certificate=host1
        [[ -e "$certificates/$certificate.pem" ]] ||
            "$TESTS_DIR/../doc/examples/fleet/make-certificate" "$certificates" "$certificate" >/dev/null
        # what the steps are given, as make-certificate made it; the
        # collector needs no authority, as it checks no host's certificate
        install -D -m 600 -t "$root-$name/root/certs" "$certificates/$certificate.key.pem"
        install -m 644 -t "$root-$name/root/certs" "$certificates/$certificate.pem"
        [[ "$name" == collector ]] || install -m 644 -t "$root-$name/root/certs" "$certificates/ca.pem"
    done
    rm -rf "$root"
    fleet_links_up || return 1
    for name in "${MACHINES[@]}"; do
        container_boot "$name" "$root-$name" "$FLEET_PREFIX-$name" || return 1
        [[ "$name" != host* ]] || in_container "$name" dpkg -i "/root/test/$(basename "$DEB")" >/dev/null
        # wireguard-go's tunnel device; systemd-nspawn makes the node in
        # the container from this machine's
        in_container "$name" test -c /dev/net/tun || {
            echo "$name has no /dev/net/tun: wireguard-go needs it (and this machine, to give it)" >&2
            return 1
        }
    done
    set_up_collector || { in_container collector journalctl --boot --no-pager --lines=40 >&2; return 1; }
    set_up_host_as_documented host1
    set_up_host host2
}

teardown_file() {
    local name
    for name in "${MACHINES[@]}"; do container_remove "$name"; done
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
        fleet_port collector "$COLLECTOR_IP" && fleet_port host1 "${HOST_LINK_IP[host1]}" &&
        fleet_port host2 "${HOST_LINK_IP[host2]}" && fleet_port outsider "$OUTSIDER_IP"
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

# The collector's steps as the guide shows them: the recipe copied from a
# machine with the package beside certs/, then step 2's blocks typed into
# one shell there; then its script again for two instances. The hosts are
# admitted as each is set up.
set_up_collector() {
    in_container host1 tar -C "$EXAMPLES/.." -c -f - fleet | in_container collector tar -C /root -x -f -
    # the outsider has the recipe too
    in_container host1 tar -C "$EXAMPLES/.." -c -f - fleet | in_container outsider tar -C /root -x -f -
    run_documented_together collector in_container collector env --chdir=/root
    run_set_up_collector -i 2 certs >/dev/null
}
# collector_shell CMD...: CMD in the collector's shell of step 2, in the
# directory that holds certs/ and fleet/, with fleet naming the latter
collector_shell() { in_container collector env --chdir=/root fleet=/root/fleet "$@"; }
# run_set_up_collector ARG...: the script run again with ARGs, as step 2 does
run_set_up_collector() { collector_shell sh -e -c '"$fleet/set-up-collector" "$@"' sh "$@"; }
# host_shell HOST CMD...: CMD in the host's shell of step 3, in the
# directory that holds certs/, with fleet naming the package's recipe
host_shell() { in_container "$1" env --chdir=/root fleet="$EXAMPLES" "${@:2}"; }
collector_key() { in_container collector wg show sniffer-fleet public-key; }

# admit_as_printed OUTPUT: the command that set-up-host printed in OUTPUT
# for the collector, pasted into the collector's shell of step 2
admit_as_printed() {
    local line
    line="$(grep '^sudo "$fleet/set-up-collector" add-host ' <<<"$1")" ||
        { printf 'set-up-host printed no command to admit the host:\n%s\n' "$1" >&2; return 1; }
    collector_shell sh -e -c "$line" >/dev/null
}

# host1's steps as the guide shows them, the collector's key for
# COLLECTOR-KEY, and the admit command run as set-up-host printed it
set_up_host_as_documented() {
    local release
    DOCUMENTED_VALUES=([COLLECTOR-KEY]="$(collector_key)")
    run_documented_together host host_shell "$1"
    admit_as_printed "${DOCUMENTED_OUTPUT[*]}"
    run_documented host-files host_shell "$1"
    release="$(in_container "$1" sh -c '. /etc/os-release && echo "$VERSION_ID"')"
    ((release < 13)) || run_documented host-files-13 host_shell "$1"
    run_documented host-start host_shell "$1"
}

# The host's steps, with the files the package installed: its tunnel, its
# key admitted on the collector, its uploaders; host2 uploads to the
# collector's second instance.
set_up_host() {
    local key="/root/certs/$1.key.pem" cert="/root/certs/$1.pem"
    admit_as_printed "$(join_tunnel "$1" "${HOST_IP[$1]}")"
    in_container "$1" sh -e -c "
        install -d -m 0750 -g systemd-journal /etc/ssl/journal-upload
        install -m 0640 -g systemd-journal $key /etc/ssl/journal-upload/key.pem
        install -m 0644 $cert /etc/ssl/journal-upload/cert.pem
        install -m 0644 /root/certs/ca.pem /etc/ssl/journal-upload/ca.pem
        install -D -m 0644 -t /etc/systemd/journal-upload.conf.d $EXAMPLES/host/journal-upload.conf.d/sniffer-fleet.conf
        sed -i 's/:19532\$/:${HOST_PORT[$1]}/' /etc/systemd/journal-upload.conf.d/sniffer-fleet.conf
        install -D -m 0644 -t /etc/systemd/system/systemd-journal-upload.service.d $EXAMPLES/host/systemd-journal-upload.service.d/retry.conf
        install -m 0644 -t /etc/systemd/system $EXAMPLES/host/sniffer-fleet-upload.service
        if [ \"\$(. /etc/os-release && echo \"\$VERSION_ID\")\" -ge 13 ]; then
            install -D -m 0644 -t /etc/systemd/system/sniffer-fleet-upload.service.d $EXAMPLES/host/sniffer-fleet-upload.service.d/namespace.conf
        fi
        systemctl daemon-reload
        systemctl enable --now systemd-journal-upload.service sniffer-fleet-upload.service"
}

# join_tunnel MACHINE ADDRESS: the recipe's set-up-host, the collector's
# public key as its set-up-collector printed it, reached at its address on
# the link
join_tunnel() {
    local collector_key script="$EXAMPLES/set-up-host"
    [[ "$1" != outsider ]] || script=/root/fleet/set-up-host
    collector_key="$(collector_key)"
    in_container "$1" "$script" -c "$COLLECTOR_TUNNEL_IP" "$collector_key" "$2" "$COLLECTOR_IP"
}
public_key() { in_container "$1" wg show sniffer-fleet public-key; }

lab() { in_container "$1" /root/test/service-lab "${@:2}"; }
service() { in_container "$1" systemctl show --property="$2" --value sniffer.service; }
ping_in() { lab "$1" on h1 ping -q -n -c "$2" -i 0.05 -W 2 "$H2_IP" >/dev/null; }

# not a run that has ended and waits to be restarted
capturing() { [[ "$(service "$1" SubState)" == running && "$(run_lines_on_host "$1" | head -n 1)" == "$BANNER" ]]; }

# A run of sniffer on a host: its lab made, the banner in its journal, a
# ping exchange.
capture_on() {
    lab "$1" up
    wait_until capturing "$1"
    ping_in "$1" "$PINGS"
}

# Each instance's port takes a host's connection through the tunnel, and
# refuses the outsider's and the host's own outside it. A host's tunnel
# whose collector forgot its session (it rebooted) makes a new one once it
# has gone unanswered for 15 s (WireGuard's rekey timeout).
expect_port_open_to_the_fleet_only() {
    local port
    for port in "${HOST_PORT[@]}"; do
        refused outsider "$COLLECTOR_IP" "$port"
        refused host1 "$COLLECTOR_IP" "$port"
        wait_until connects host1 "$port"
    done
}

# connects FROM PORT: FROM's connection to the collector's PORT, at its
# tunnel address, is taken
connects() { in_container "$1" timeout 5 bash -c "exec 3<>/dev/tcp/$COLLECTOR_TUNNEL_IP/$2"; }
# refused FROM ADDRESS PORT: a connection from FROM (outsider, or a host)
# to the collector's ADDRESS and PORT is refused
refused() {
    run ! in_container "$1" timeout 5 bash -c "exec 3<>/dev/tcp/$2/$3"
    [[ "$output" == *"Connection refused"* ]] || { echo "$1's connection to $2:$3: $output" >&2; return 1; }
}
# unanswered FROM PORT: FROM's connection to the collector's tunnel address
# gets no answer at all: the tunnel carries none of its packets
unanswered() {
    run -124 in_container "$1" timeout 5 bash -c "exec 3<>/dev/tcp/$COLLECTOR_TUNNEL_IP/$2"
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
    # each file holds its own host's entries only, in the directory of the
    # instance the host uploads to
    for name in host1 host2; do
        diff -u <(echo "$name") <(in_container collector journalctl --quiet --output=cat \
            --file="$(host_file "$name")" --field=_HOSTNAME)
        diff -u <(echo "remote-${HOST_IP[$name]}.journal") <(in_container collector ls "${HOST_DIR[$name]}")
    done
    # systemd's lines about the service come from the system journal's
    # uploader into the same file, and the unit's view shows both
    wait_until unit_view_on_collector_holds_both host1
}

unit_view_on_collector_holds_both() {
    in_container collector journalctl --quiet --output=cat --file="$(host_file "$1")" --unit=sniffer.service \
        >"$BATS_TEST_TMPDIR/unit"
    grep -q -x "Started sniffer.service - .*" "$BATS_TEST_TMPDIR/unit" && grep -q -x "$BANNER" "$BATS_TEST_TMPDIR/unit"
}

@test "a connection from outside the tunnel is refused, a host's too; a host's through it is taken; an instance on a port outside the rule set's does not start" {
    expect_port_open_to_the_fleet_only
    run ! in_container collector systemctl start sniffer-fleet-collector@19599.socket
    in_container collector systemctl reset-failed sniffer-fleet-collector@19599.socket
    refused host1 "$COLLECTOR_TUNNEL_IP" 19599
}

# Two ways to take ports out of the rule set after set-up-collector -i 4:
# a run with fewer instances, or the list edited and loaded again.
fewer_instances_by_a_run() { run_set_up_collector -i 2 certs >/dev/null; }
fewer_instances_by_an_edit() {
    in_container collector sed -i 's/^add element inet sniffer_fleet ports .*/add element inet sniffer_fleet ports { 19533 }/' \
        /etc/nftables.d/sniffer-fleet-ports.nft
    DOCUMENTED_VALUES=()
    run_documented firewall-reload in_container collector
}

@test "ports taken out of the rule set, by a run with fewer instances or by an edit, accept nothing from any address" {
    local way port
    DOCUMENTED_VALUES=()
    for way in fewer_instances_by_a_run fewer_instances_by_an_edit; do
        run_documented instances collector_shell
        connects host1 19535
        "$way"
        for port in 19534 19535; do
            refused outsider "$COLLECTOR_IP" "$port" || { echo "after $way" >&2; return 1; }
            refused host1 "$COLLECTOR_TUNNEL_IP" "$port" || { echo "after $way" >&2; return 1; }
        done
    done
    # a run stops and disables the instances past its number
    run_set_up_collector -i 2 certs >/dev/null
    for port in 19534 19535; do
        run -1 in_container collector systemctl is-enabled --quiet "sniffer-fleet-collector@$port.socket"
        run -3 in_container collector systemctl is-active --quiet "sniffer-fleet-collector@$port.socket" \
            "sniffer-fleet-collector@$port.service"
    done
    expect_port_open_to_the_fleet_only
}

# What set-up-collector's run may change on the collector: its files in
# /etc, with their contents, the rule set loaded and the units running.
collector_state() {
    in_container collector sh -c 'dirs="/etc/nftables.d /etc/ssl/journal-remote /etc/systemd /etc/wireguard"
        find $dirs -printf "%p %l %m\n" | sort
        find $dirs -type f -exec sha256sum {} + | sort
        nft list table inet sniffer_fleet
        wg show sniffer-fleet allowed-ips | sort
        systemctl list-units --all --no-legend --plain "sniffer-fleet*" "systemd-journal-remote*" "wg-quick*"'
}

@test "set-up-collector given bad input refuses it before it changes anything, and replaces no file it did not make" {
    local before fresh host1_key collector_key
    before="$(collector_state)"
    fresh="$(in_container collector sh -c 'wg genkey | wg pubkey')"
    host1_key="$(public_key host1)"
    collector_key="$(in_container collector wg show sniffer-fleet public-key)"
    # status, what it says (a space a _), the arguments
    while read -r expected message arguments; do
        # shellcheck disable=SC2086 # one argument a word
        run --separate-stderr run_set_up_collector $arguments
        echo "$arguments: status $status, stderr: $stderr" >&2
        [[ "$status" -eq "$expected" && "$stderr" == *"${message//_/ }"* ]]
        diff -u <(echo "$before") <(collector_state)
    done <<END
2 is_not_a_WireGuard_public_key add-host AAAA 198.51.100.20
2 is_not_a_WireGuard_public_key add-host ${fresh:0:42}B= 198.51.100.20
2 is_not_a_WireGuard_public_key add-host ${fresh}A 198.51.100.20
2 is_not_a_WireGuard_public_key add-host ${fresh:0:43}.= 198.51.100.20
2 is_not_an_IPv4_address_of_one_host add-host $fresh 198.51.100.20/32
2 is_not_an_IPv4_address_of_one_host add-host $fresh 198.51.100.256
2 is_not_an_IPv4_address_of_one_host add-host $fresh 198.51.100.20}
2 is_outside_the_tunnel's_network add-host $fresh 198.52.100.20
2 network's_own_address_or_its_broadcast add-host $fresh 198.51.100.0
2 network's_own_address_or_its_broadcast add-host $fresh 198.51.100.255
2 is_the_collector's_tunnel_address add-host $fresh $COLLECTOR_TUNNEL_IP
2 is_taken_already add-host $fresh ${HOST_IP[host1]}
2 is_admitted_already add-host $host1_key 198.51.100.20
2 is_the_collector's_own_key add-host $collector_key 198.51.100.20
2 usage: add-host $fresh
2 usage: add-host $fresh 198.51.100.20 198.51.100.21
2 no_host_of_the_fleet_has_the_key remove-host $fresh
2 is_not_a_WireGuard_public_key remove-host ${HOST_IP[host1]}
2 apply_to_the_first_run_alone -t 10.88.0.1/24 certs
2 apply_to_the_first_run_alone -p 51821 certs
2 must_be_an_IPv4_address_and_a_prefix -t $COLLECTOR_TUNNEL_IP certs
2 must_be_an_IPv4_address_and_a_prefix -t $COLLECTOR_TUNNEL_IP/31 certs
2 must_be_1_to_65535 -p 65536 certs
2 must_be_1_to_100 -i 46004 certs
2 must_be_1_to_100 -i 9223372036854775807 certs
2 must_be_1_to_100 -i 101 certs
2 must_be_1_to_100 -i 0x10 certs
2 usage: -i 2 certs ${HOST_IP[host1]}
1 is_missing -i 2 no-such-dir
END
    # a tunnel's file, or a unit, of someone else's at the recipe's place is
    # left as it is, and nothing else changes either
    for file in /etc/wireguard/sniffer-fleet.conf /etc/systemd/system/sniffer-fleet-collector@.service; do
        in_container collector sh -e -c "mv $file $file.saved && printf '[Interface]\n' >$file"
        before="$(collector_state)"
        run --separate-stderr run_set_up_collector -i 2 certs
        [[ "$status" -eq 1 && "$stderr" == *"$file is not"* ]] || { echo "$file: $status, $stderr" >&2; return 1; }
        [[ "$file" != *.conf ]] || run -1 run_set_up_collector add-host "$fresh" 198.51.100.20
        diff -u <(echo "$before") <(collector_state)
        in_container collector mv "$file.saved" "$file"
    done
    expect_port_open_to_the_fleet_only
}

# fresh_keys N: N public keys of no machine's
fresh_keys() { in_container collector sh -c "for i in \$(seq $1); do wg genkey | wg pubkey; done"; }
# The collector's peers, as its tunnel's file holds them and as its running
# tunnel does: "KEY ADDRESS/32" a line, sorted.
peers_in_file() {
    in_container collector awk '$1 == "PublicKey" { key = $3 } $1 == "AllowedIPs" { print key, $3 }' \
        /etc/wireguard/sniffer-fleet.conf | sort
}
peers_running() { in_container collector wg show sniffer-fleet allowed-ips | tr '\t' ' ' | sort; }

@test "ten add-host at once take turns: every host said to be admitted is in the tunnel's file and the running tunnel; ten remove-host at once remove them all" {
    local before keys expected
    before="$(collector_state)"
    mapfile -t keys < <(fresh_keys 10)
    expected="$( (peers_in_file; for i in "${!keys[@]}"; do echo "${keys[i]} 198.51.100.$((30 + i))/32"; done) | sort)"
    # each run a process of its own, all started at once; each says its
    # status, and what it printed
    collector_shell bash -c 'i=30
        for key; do { "$fleet/set-up-collector" add-host "$key" "198.51.100.$i"; echo "status $?"; } >"/tmp/admit.$i" 2>&1 &
            i=$((i + 1)); done
        wait' bash "${keys[@]}"
    in_container collector sh -c 'cat /tmp/admit.*' >"$BATS_TEST_TMPDIR/admitted"
    echo "$(grep -c "^collector: admitted the host" "$BATS_TEST_TMPDIR/admitted") of 10 said to be admitted;" \
        "$(($(peers_in_file | wc -l) - 2)) in the tunnel's file, $(($(peers_running | wc -l) - 2)) in the running tunnel" >&3
    [[ "$(grep -c -x "status 0" "$BATS_TEST_TMPDIR/admitted")" == 10 &&
        "$(grep -c "^collector: admitted the host" "$BATS_TEST_TMPDIR/admitted")" == 10 ]] ||
        { cat "$BATS_TEST_TMPDIR/admitted" >&2; return 1; }
    diff -u <(echo "$expected") <(peers_in_file)
    diff -u <(echo "$expected") <(peers_running)
    collector_shell bash -c 'for key; do "$fleet/set-up-collector" remove-host "$key" >/dev/null & done
        for key; do wait -n; done' bash "${keys[@]}"
    in_container collector sh -c 'rm /tmp/admit.*'
    diff -u <(echo "$before") <(collector_state)
}

# edited_tunnel CASE SAVED: the collector's tunnel file SAVED, as the
# script wrote it with host1's peer and host2's, edited by hand as CASE
# says, in ways that wg loads all the same
edited_tunnel() {
    local header peer1 peer2 fresh psk
    header="$(head -n 7 "$2")"
    peer1="$(sed -n '10,11p' "$2")" peer2="$(sed -n '14,15p' "$2")"
    case "$1" in
        # host1's AllowedIPs before its PublicKey, then a peer written
        # without spaces, with a preshared key
        swapped-and-unspaced)
            read -r fresh psk < <(in_container collector sh -c 'echo "$(wg genkey | wg pubkey) $(wg genpsk)"')
            printf '%s\n\n[Peer]\n%s\n%s\n\n[Peer]\nPublicKey=%s\nPresharedKey = %s\nAllowedIPs = 198.51.100.20/32\n\n[Peer]\n%s\n' \
                "$header" "$(tail -n 1 <<<"$peer1")" "$(head -n 1 <<<"$peer1")" "$fresh" "$psk" "$peer2" ;;
        unspaced) printf '%s\n\n[Peer]\n%s\n\n[Peer]\n%s\n' "$header" "$peer1" "$(sed 's/ = /=/' <<<"$peer2")" ;;
        # host2 at host1's address too
        address-twice) printf '%s\n\n[Peer]\n%s\n\n[Peer]\n%s\n%s\n' "$header" "$peer1" "$(head -n 1 <<<"$peer2")" \
            "$(tail -n 1 <<<"$peer1")" ;;
        comment-added) printf '%s\n\n[Peer]\n%s\n# host3 next week\n\n[Peer]\n%s\n' "$header" "$peer1" "$peer2" ;;
        peer-cut-short) printf '%s\n\n[Peer]\n%s\n\n[Peer]\n%s\n' "$header" "$peer1" "$(head -n 1 <<<"$peer2")" ;;
        crlf) sed '5s/$/\r/' "$2" ;;
    esac
}

@test "a tunnel file edited by hand, that wg loads, is refused with the line named, and left as it is: no peer gets another's address" {
    local conf=/etc/wireguard/sniffer-fleet.conf saved="$BATS_TEST_TMPDIR/saved" running fresh before
    in_container collector cat "$conf" >"$saved"
    running="$(peers_running)"
    fresh="$(fresh_keys 1)"
    # the line refused first, and the edit; each refused by both forms
    while read -r line edit; do
        edited_tunnel "$edit" "$saved" | in_container collector sh -c "cat >$conf"
        if [[ "$edit" == swapped-and-unspaced ]]; then
            # wg loads it: host1 at its address, the new peer at its own
            in_container collector bash -c 'wg syncconf sniffer-fleet <(wg-quick strip sniffer-fleet)'
            diff -u <( (echo "$running"; in_container collector awk '/^PublicKey=/ { print substr($1, 11) " 198.51.100.20/32" }' "$conf") | sort) \
                <(peers_running)
        fi
        before="$(collector_state)"
        for arguments in "add-host $fresh 198.51.100.40" "-i 2 certs"; do
            # shellcheck disable=SC2086 # one argument a word
            run --separate-stderr run_set_up_collector $arguments
            echo "$edit, $arguments: status $status, stderr: $stderr" >&2
            [[ "$status" -eq 1 && "$stderr" == *"$conf"*"line $line: "*"nothing changed"* ]] ||
                [[ "$status" -eq 1 && "$line" == end && "$stderr" == *"$conf ends at line"*"nothing changed"* ]]
            diff -u <(echo "$before") <(collector_state)
        done
    done <<END
10 swapped-and-unspaced
14 unspaced
15 address-twice
12 comment-added
end peer-cut-short
5 crlf
END
    in_container collector sh -c "cat >$conf" <"$saved"
    in_container collector systemctl reload wg-quick@sniffer-fleet.service
    diff -u <(echo "$running") <(peers_running)
    expect_port_open_to_the_fleet_only
}

# What set-up-host's run may change on the host: its tunnel's file, the
# tunnel's unit and the running tunnel.
host_tunnel_state() {
    in_container "$1" sh -c 'sha256sum /etc/wireguard/sniffer-fleet.conf; ls -l /etc/wireguard
        systemctl show --property=ActiveState,InvocationID wg-quick@sniffer-fleet.service
        for field in private-key listen-port endpoints allowed-ips; do wg show sniffer-fleet "$field"; done'
}

@test "set-up-host given a bad endpoint or address refuses it before it writes anything: the working tunnel stays" {
    local before key arguments
    before="$(host_tunnel_state host1)"
    key="$(collector_key)"
    # what it says (a space a _), then the arguments after the collector's key
    while read -r message arguments; do
        # shellcheck disable=SC2086 # one argument a word
        run --separate-stderr in_container host1 "$EXAMPLES/set-up-host" -c "$COLLECTOR_TUNNEL_IP" "$key" $arguments
        echo "$arguments: status $status, stderr: $stderr" >&2
        [[ "$status" -eq 2 && "$stderr" == *"${message//_/ }"* ]]
        diff -u <(echo "$before") <(host_tunnel_state host1)
    done <<END
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} [:]
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} [:]:51820
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} [1::2::3]
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} [1:2:3:4:5:6:7:8:9]
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} [::1
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} fe80::1
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} $COLLECTOR_IP:
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} $COLLECTOR_IP:0
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} $COLLECTOR_IP:65536
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} $COLLECTOR_IP:051820
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} 203.0.113.256
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} 203.0.113
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} 0x7f000001
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} collector_1
is_not_a_HOST[:UDP-PORT]_endpoint ${HOST_IP[host1]} -collector
is_not_an_IPv4_address_of_one_host ${HOST_IP[host1]}/32 $COLLECTOR_IP
is_the_collector's_tunnel_address $COLLECTOR_TUNNEL_IP $COLLECTOR_IP
usage: ${HOST_IP[host1]}
END
    connects host1 19532
}

# The outsider's system journal sent as a host's uploader sends it, with
# the copy of host1's certificate; what of it the collector stored, in any
# host's file. An upload that gets no answer is ended after 10 s (the
# uploader outlives its SIGTERM by a minute and more, hence the kill).
upload_from_outsider() {
    in_container outsider timeout --kill-after=1 10 /lib/systemd/systemd-journal-upload --url=https://journal-collector:19532 \
        --key=/root/certs/host1.key.pem --cert=/root/certs/host1.pem --trust=/root/certs/ca.pem --follow=no
}
stored_from_outsider() {
    in_container collector sh -c "journalctl --quiet --file='/var/log/journal/remote*/*' _HOSTNAME=outsider --output=cat | wc -l"
}
# the collector holds nothing of the outsider's, and files of the hosts
# admitted alone
expect_nothing_stored_but_the_fleet() {
    [[ "$(stored_from_outsider)" == 0 ]]
    diff -u <(printf 'remote-%s.journal\n' "${HOST_IP[@]}" | sort) \
        <(in_container collector sh -c 'ls /var/log/journal/remote*/' | grep '^remote-' | sort)
}
# not_taken FROM ADDRESS PORT: FROM's connection to the collector's
# ADDRESS and PORT fails, refused or unanswered
not_taken() {
    run ! in_container "$1" timeout 5 bash -c "exec 3<>/dev/tcp/$2/$3"
    echo "$1 to $2:$3: status $status, $output" >&2
}

@test "a machine without a key is refused, a host of the fleet too: at the collector's address on the link, and at its tunnel address routed over the link; nothing of it is stored" {
    local port
    # host1 outside its tunnel, from the address on the link that it has
    for port in "${HOST_PORT[@]}"; do refused host1 "$COLLECTOR_IP" "$port"; done
    # the outsider, without a tunnel, sends to the tunnel's network through
    # the collector's address on the link
    in_container outsider ip route add 198.51.100.0/24 via "$COLLECTOR_IP"
    for port in "${HOST_PORT[@]}"; do
        refused outsider "$COLLECTOR_IP" "$port"
        refused outsider "$COLLECTOR_TUNNEL_IP" "$port"
    done
    run ! upload_from_outsider
    in_container outsider ip route del 198.51.100.0/24
    expect_nothing_stored_but_the_fleet
}

@test "a machine on the link that takes a host's tunnel address, outside the tunnel, is refused; nothing of it is stored" {
    local port
    in_container outsider sh -e -c "ip addr add ${HOST_IP[host1]}/32 dev eth0
        ip route add $COLLECTOR_TUNNEL_IP/32 via $COLLECTOR_IP src ${HOST_IP[host1]}"
    for port in "${HOST_PORT[@]}"; do not_taken outsider "$COLLECTOR_TUNNEL_IP" "$port"; done
    run ! upload_from_outsider
    in_container outsider sh -e -c "ip route del $COLLECTOR_TUNNEL_IP/32; ip addr del ${HOST_IP[host1]}/32 dev eth0"
    expect_nothing_stored_but_the_fleet
}

@test "a machine with a key of its own that was never admitted gets no answer through the tunnel, at its address or at a host's; nothing of it is stored" {
    local address
    for address in "$OUTSIDER_TUNNEL_IP" "${HOST_IP[host1]}"; do
        join_tunnel outsider "$address" >/dev/null
        unanswered outsider 19532
        run ! upload_from_outsider
    done
    # the collector never answered its handshake
    [[ "$(in_container outsider wg show sniffer-fleet latest-handshakes | cut -f 2)" == 0 ]]
    expect_nothing_stored_but_the_fleet
}

@test "a machine with an admitted key of its own that takes a host's tunnel address gets no answer; nothing of it is stored" {
    local key stored
    join_tunnel outsider "$OUTSIDER_TUNNEL_IP" >/dev/null
    key="$(public_key outsider)"
    run_set_up_collector add-host "$key" "$OUTSIDER_TUNNEL_IP" >/dev/null
    # at its own address its upload is taken, as a host's
    upload_from_outsider
    stored="$(stored_from_outsider)"
    ((stored > 0))
    in_container collector ls "/var/log/journal/remote/remote-$OUTSIDER_TUNNEL_IP.journal" >/dev/null
    # at host1's, with the same key
    join_tunnel outsider "${HOST_IP[host1]}" >/dev/null
    unanswered outsider 19532
    run ! upload_from_outsider
    [[ "$(stored_from_outsider)" == "$stored" ]]
    run_set_up_collector remove-host "$key" >/dev/null
    in_container outsider systemctl disable --now --quiet wg-quick@sniffer-fleet.service
    diff -u <(printf 'remote-%s.journal\n' "$OUTSIDER_TUNNEL_IP" "${HOST_IP[@]}" | sort) \
        <(in_container collector sh -c 'ls /var/log/journal/remote*/' | grep '^remote-' | sort)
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

# Each host makes 100 reports a second (50 echoes) for the OUTAGE_PINGS of
# the outage test, in the background.
OUTAGE_PINGS=600
pings_in_background() {
    lab "$1" on h1 ping -q -n -c "$OUTAGE_PINGS" -i 0.02 -W 2 "$H2_IP" >/dev/null &
    PINGERS+=($!)
}

@test "the collector gone while uploads are in flight at 100 reports a second: every entry arrives, in order, besides copies of entries before it; the moments are the host's" {
    local name failed_before=() reports=()
    PINGERS=()
    for name in host1 host2; do
        failed_before+=("$(uploads_failed "$name")")
        reports+=("$(run_lines_on_host "$name" | grep -c -x "$REPORT")")
        pings_in_background "$name"
    done
    # uploads flowing at full rate, then the collector stops answering
    # while the hosts go on writing and uploading, and goes away: its
    # processes killed, its ports closed, with the connections waiting on
    # them; then its ports open again
    wait_until collector_has_reports host1 $((reports[0] + 200))
    wait_until collector_has_reports host2 $((reports[1] + 200))
    in_container collector systemctl kill --signal=SIGSTOP "${COLLECTOR_SERVICES[@]}"
    # two seconds of each host's writing while it does not answer, counted
    # from then: the hosts may have written a lot while the collector's
    # share was awaited
    for name in host1 host2; do
        wait_until host_has_reports "$name" $(($(run_lines_on_host "$name" | grep -c -x "$REPORT") + 200))
    done
    in_container collector systemctl kill --signal=SIGKILL "${COLLECTOR_SERVICES[@]}"
    in_container collector systemctl stop "${COLLECTOR_SOCKETS[@]}"
    in_container collector systemctl start "${COLLECTOR_SOCKETS[@]}"
    wait "${PINGERS[@]}"
    # journal-remote starts again on the next connection, through its socket
    expect_run_on_collector host1 $((reports[0] + 2 * OUTAGE_PINGS))
    expect_run_on_collector host2 $((reports[1] + 2 * OUTAGE_PINGS))
    (($(uploads_failed host1) > failed_before[0] && $(uploads_failed host2) > failed_before[1])) || {
        echo "an upload of each host should have been cut off by the collector's end" >&2
        return 1
    }
    expect_history host1
    expect_history host2
}

@test "a host moved to another collector instance: every entry arrives, in order, in its files of both instances" {
    local reports merged counted
    reports="$(run_lines_on_host host1 | grep -c -x "$REPORT")"
    # step 3's lines for the second instance
    DOCUMENTED_VALUES=()
    run_documented move-instance in_container host1
    ping_in host1 "$PINGS"
    expect_run_on_collector host1 $((reports + 2 * PINGS))
    expect_history host1
    in_container collector sh -c "ls ${HOST_DIR[host1]}/remote-${HOST_IP[host1]}.journal /var/log/journal/remote-19533/remote-${HOST_IP[host1]}.journal"
    # the docs' count of reports, file by file, against the entries'
    DOCUMENTED_VALUES=()
    run_documented count-reports in_container collector
    counted="${DOCUMENTED_OUTPUT[*]}"
    [[ "$counted" == "$(entries_on_collector host1 | cut -f 4 | grep -c -x "$REPORT")" ]]
    # what reading the files at once shows, against file by file
    merged="$(in_container collector journalctl --file="$(host_file host1)" _NAMESPACE=sniffer --output=cat | wc -l)"
    echo "host1: $(entries_on_collector host1 | wc -l) entries on the collector read file by file ($counted reports), $merged read at once" >&3
}

# the bytes the host's tunnel has sent to the collector
tunnel_sent() { in_container "$1" wg show sniffer-fleet transfer | cut -f 3; }
tunnel_sent_more() { (($(tunnel_sent "$1") > $2)); }
host_reports() { run_lines_on_host "$1" | grep -c -x "$REPORT"; }

@test "a host removed by one command: its next upload is refused within seconds and nothing of it is stored; admitted again, every report arrives" {
    local key reports stored sent
    reports="$(host_reports host2)"
    expect_run_on_collector host2 "$reports"
    stored="$(run_reports_on_collector host2)"
    key="$(public_key host2)"
    run_set_up_collector remove-host "$key" >/dev/null
    sent="$(tunnel_sent host2)"
    ping_in host2 "$PINGS"
    wait_until host_has_reports host2 $((reports + 2 + 2 * PINGS))
    # host2's uploader sends them into its tunnel, and the collector drops
    # them; the sentinel: host1's reports made since arrive
    wait_until tunnel_sent_more host2 $((sent + 2000))
    expect_run_on_collector host1 "$(host_reports host1)"
    [[ "$(run_reports_on_collector host2)" == "$stored" ]] ||
        { echo "host2 removed: $stored reports on the collector before, $(run_reports_on_collector host2) now" >&2; return 1; }
    # admitted again, with the same key, its reports arrive in order
    run_set_up_collector add-host "$key" "${HOST_IP[host2]}" >/dev/null
    expect_run_on_collector host2 $((reports + 2 + 2 * PINGS))
    expect_history host2
}

@test "the guide's commands on the collector: a host admitted and removed, the fleet read" {
    local before command
    before="$(collector_state)"
    DOCUMENTED_VALUES=([HOST-KEY]="$(fresh_keys 1)")
    run_documented admit-remove collector_shell
    diff -u <(echo "$before") <(collector_state)
    run_documented_lines read-fleet collector_shell
    for command in "${!DOCUMENTED_OUTPUT[@]}"; do
        grep -q -F ": $REPORT" <<<"${DOCUMENTED_OUTPUT[$command]}" ||
            { printf '%s: no report in:\n%s\n' "$command" "${DOCUMENTED_OUTPUT[$command]}" >&2; return 1; }
    done
}

# key_at ADDRESS: the key that the collector's running tunnel holds for a
# host's tunnel address
key_at() { peers_running | awk -v at="$1/32" '$2 == at { print $1 }'; }

@test "a host's key rotated as the guide shows, its old key admitted and its old key removed at once (stolen): its reports arrive" {
    local way old new reports
    for way in rotated stolen; do
        old="$(public_key host1)"
        [[ "$way" != stolen ]] || run_set_up_collector remove-host "$old" >/dev/null
        DOCUMENTED_VALUES=([COLLECTOR-KEY]="$(collector_key)")
        run_documented rotate-host host_shell host1
        new="$(public_key host1)"
        [[ "$new" != "$old" ]]
        DOCUMENTED_VALUES[NEW-KEY]="$new"
        run_documented rotate-collector collector_shell
        [[ "$(key_at "${HOST_IP[host1]}")" == "$new" ]]
        ! peers_running | grep -q -F "$old"
        peers_in_file | grep -q -x -F "$new ${HOST_IP[host1]}/32"
        reports="$(host_reports host1)"
        ping_in host1 "$PINGS"
        expect_run_on_collector host1 $((reports + 2 * PINGS))
    done
    expect_history host1
}

# recipe_left MACHINE UNIT...: what of the recipe the machine holds: its
# files, its units of UNITs (patterns) running or failed, its rule set and
# its tunnel
recipe_left() {
    in_container "$1" sh -c 'find /etc /var/lib -name "*sniffer-fleet*" -o -path /etc/ssl/journal-remote -o -path /etc/ssl/journal-upload
        systemctl list-units --all --no-legend --plain "$@" | awk "\$3 != \"inactive\""
        nft list table inet sniffer_fleet 2>/dev/null; ip -brief link show sniffer-fleet 2>/dev/null; true' sh "${@:2}"
}

@test "undone as the guide shows, on the hosts and the collector: nothing of the recipe is left, and the hosts go on capturing" {
    local name
    DOCUMENTED_VALUES=()
    for name in host1 host2; do
        run_documented undo-host in_container "$name"
        diff -u /dev/null <(recipe_left "$name" "sniffer-fleet*" "wg-quick*" "systemd-journal-upload*")
        capturing "$name"
    done
    run_documented undo-collector in_container collector
    diff -u /dev/null <(recipe_left collector "sniffer-fleet*" "wg-quick*" "systemd-journal-remote*")
}
