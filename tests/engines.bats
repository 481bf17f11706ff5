#!/usr/bin/env bats
# On a real container network: the engine named by ENGINE, Docker or Podman
# from Debian's packages, makes a network whose bridge is the one sniffer
# watches and runs two containers on it. The tests run in order, one life of
# the network.

load helpers
load container

NETWORK=labnet
SUBNET=192.0.2.0/24
C1_IP=192.0.2.11
C2_IP=192.0.2.12

setup_file() {
    engine_up "${ENGINE:?set ENGINE to docker or podman}" || return 1
    export ENGINE LAB_PREFIX LAB_NS ENGINE_INIT ENGINE_UNSHARE ENGINE_CGROUP ENGINE_LOG
}

teardown_file() { engine_down; }

setup() { sniffer_files; }

teardown() {
    [[ -z "$SNIFFER_PID" ]] || { kill -KILL "$SNIFFER_PID" 2>/dev/null; wait "$SNIFFER_PID" 2>/dev/null; } || true
}

# The network, made and removed the engine's way. Docker makes the bridge
# with the network and removes it with the network; Podman names it in the
# network's file, makes it when the first container starts and removes it
# when the last one stops.
make_network() {
    case "$ENGINE" in
        docker) engine network create --subnet="$SUBNET" \
            --opt=com.docker.network.bridge.name="$LAB_BRIDGE" "$NETWORK" >/dev/null ;;
        podman) engine network create --subnet="$SUBNET" --disable-dns "$NETWORK" >/dev/null
            in_engine sed -i "s/\"network_interface\": \"[^\"]*\"/\"network_interface\": \"$LAB_BRIDGE\"/" \
                "/run/engine/podman/networks/$NETWORK.json" ;;
    esac
}

start_containers() {
    local options=()
    # Podman puts its containers' cgroups under this parent; Docker was told
    # so when its daemon started. The rest is what this sandbox needs: limits
    # no higher than it allows, and the raw socket that busybox ping uses.
    [[ "$ENGINE" == docker ]] || options=(--cgroup-parent="/$ENGINE_CGROUP" \
        --ulimit=nofile=1024:1024 --ulimit=nproc=1024:1024 --cap-add=NET_RAW)
    engine run --detach --name=c1 --network="$NETWORK" --ip="$C1_IP" "${options[@]}" "$ENGINE_IMAGE" sleep 1d >/dev/null
    engine run --detach --name=c2 --network="$NETWORK" --ip="$C2_IP" "${options[@]}" "$ENGINE_IMAGE" sleep 1d >/dev/null
}

remove_bridge() {
    case "$ENGINE" in
        docker) engine rm --force c1 c2 >/dev/null
            engine network rm "$NETWORK" >/dev/null ;;
        podman) engine rm --force --time=0 c1 c2 >/dev/null ;;
    esac
}

bridge_exists() { on lab ip link show "$LAB_BRIDGE" >/dev/null 2>&1; }

# Pings from one container to the other; every echo is two ICMP frames
# across the bridge.
ping_c2() { engine exec c1 ping -q -c "$1" -i 0.2 -W 2 "$C2_IP" >/dev/null; }
send_sentinel() { ping_c2 1; }

@test "two containers on the engine's network: one report per ICMP frame between them" {
    make_network
    start_containers
    start_sniffer
    ping_c2 5
    expect_reports 10
}

@test "the bridge removed the engine's way: the run ends with status 2 and the capture diagnostic" {
    start_sniffer
    remove_bridge
    wait_for_sniffer_exit
    run ! bridge_exists
    [[ "$STATUS" -eq 2 ]]
    diff -u <(banner_and_reports 0) "$OUT"
    [[ "$(cat "$ERR")" == "Couldn't capture packets: "?* ]]
    [[ "$(wc -l <"$ERR")" -eq 1 ]]
}

@test "the bridge made again: a new sniffer captures on it" {
    [[ "$ENGINE" == podman ]] || make_network
    start_containers
    start_sniffer
    ping_c2 3
    expect_reports 6
}
