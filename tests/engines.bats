#!/usr/bin/env bats
# On a real container network: the engine named by ENGINE, Docker or Podman
# from Debian's packages, makes a network whose bridge is the one sniffer
# watches and runs two containers on it. sniffer runs on the engine's host,
# then as the container image of the Dockerfile, built on the Debian base
# ENGINE_BASE (a tarball from tests/engine-base, made here when unset). The
# tests run in order, one life of the network.

load helpers
load container

NETWORK=labnet
SUBNET=192.0.2.0/24
C1_IP=192.0.2.11
C2_IP=192.0.2.12
IMAGE=sniffer
IMAGE_BASE=sniffer-build-base
RUN=sniffer-run

setup_file() {
    engine_up "${ENGINE:?set ENGINE to docker or podman}" || return 1
    export ENGINE LAB_PREFIX LAB_NS ENGINE_INIT ENGINE_UNSHARE ENGINE_CGROUP ENGINE_LOG
}

teardown_file() { engine_down; }

setup() {
    sniffer_files
    # Podman puts its containers' cgroups under this parent; Docker was told
    # so when its daemon started. The rest is what this sandbox needs: limits
    # no higher than it allows.
    SANDBOX_OPTIONS=()
    [[ "$ENGINE" == docker ]] || SANDBOX_OPTIONS=(--cgroup-parent="/$ENGINE_CGROUP" \
        --ulimit=nofile=1024:1024 --ulimit=nproc=1024:1024)
    # how doc/containers.md, "Running the image", runs it on each engine
    IMAGE_OPTIONS=(--network=host --cap-drop=ALL --cap-add=NET_RAW --read-only)
    [[ "$ENGINE" == docker ]] || IMAGE_OPTIONS+=(--security-opt=no-new-privileges)
}

teardown() {
    [[ -z "$SNIFFER_PID" ]] || { kill -KILL "$SNIFFER_PID" 2>/dev/null; wait "$SNIFFER_PID" 2>/dev/null; } || true
    engine rm --force "$RUN" >/dev/null 2>&1 || true
}

# The network, made and removed the engine's way, as doc/containers.md
# names the bridge on each. Docker makes the bridge with the network and
# removes it with the network; Podman names it with --interface-name (5.x)
# or in the network's file (4.3, which lacks the option), makes it when the
# first container starts and removes it when the last one stops.
make_network() {
    case "$ENGINE" in
        docker) engine network create --subnet="$SUBNET" \
            --opt=com.docker.network.bridge.name="$LAB_BRIDGE" "$NETWORK" >/dev/null ;;
        podman) if [[ "$(engine network create --help)" == *--interface-name* ]]; then
                engine network create --subnet="$SUBNET" --disable-dns --interface-name="$LAB_BRIDGE" "$NETWORK" >/dev/null
            else
                engine network create --subnet="$SUBNET" --disable-dns "$NETWORK" >/dev/null
                in_engine sed -i "s/\"network_interface\": \"[^\"]*\"/\"network_interface\": \"$LAB_BRIDGE\"/" \
                    "/run/engine/podman/networks/$NETWORK.json"
            fi ;;
    esac
}

start_containers() {
    # and on Podman the raw socket that busybox ping uses
    local options=("${SANDBOX_OPTIONS[@]}")
    [[ "$ENGINE" == docker ]] || options+=(--cap-add=NET_RAW)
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

# The image, run as the container RUN with OPTIONS; where the build failed,
# no registry is asked for an image of that name instead.
run_image() { engine run --pull=never --detach --name="$RUN" "${SANDBOX_OPTIONS[@]}" "$@" "$IMAGE" >/dev/null; }
start_image() {
    run_image "${IMAGE_OPTIONS[@]}"
    wait_until logged banner_written
}

# logged CHECK...: the run's output, read through the engine's logs into
# OUT and ERR, passes CHECK.
logged() { engine logs "$RUN" >"$OUT" 2>"$ERR" && "$@"; }
run_ended() { [[ "$(engine inspect --format='{{.State.Status}}' "$RUN")" == exited ]]; }
expect_run_status() {
    local status
    status="$(engine inspect --format='{{.State.ExitCode}}' "$RUN")"
    [[ "$status" -eq "$1" ]] || { echo "the run ended with status $status, expected $1" >&2; return 1; }
}

# expect_logged_reports N: expect_reports, for the output in the logs.
expect_logged_reports() {
    local expected=$(($1 + 2))
    send_sentinel
    wait_until logged at_least_reports "$expected"
    diff -u <(banner_and_reports "$expected") "$OUT"
    [[ ! -s "$ERR" ]] || { echo "unexpected stderr:" >&2; cat "$ERR" >&2; return 1; }
}

# expect_refused STATUS LINE OPTION...: the image run with OPTIONS ends with
# STATUS, nothing on stdout and the one line LINE (a pattern) on stderr.
expect_refused() {
    run_image "${@:3}"
    wait_until run_ended
    expect_run_status "$1"
    logged true
    # shellcheck disable=SC2053 # a pattern
    [[ ! -s "$OUT" && "$(wc -l <"$ERR")" -eq 1 && "$(cat "$ERR")" == $2 ]] ||
        { echo "stdout:" >&2; cat "$OUT" >&2; echo "stderr:" >&2; cat "$ERR" >&2; return 1; }
    engine rm "$RUN" >/dev/null
}

# The user and the capabilities of sniffer in the run: the init's child.
sniffer_in_run_credentials() {
    local init
    init="$(engine inspect --format='{{.State.Pid}}' "$RUN")"
    in_engine cat "/proc/$(in_engine pgrep -P "$init")/status" |
        awk '/^(Uid|Gid|CapPrm|CapEff|CapBnd):/ { print $1, $2 }'
}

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
    expect_capture_failure 0
}

@test "the bridge made again: a new sniffer captures on it" {
    [[ "$ENGINE" == podman ]] || make_network
    start_containers
    start_sniffer
    ping_c2 3
    expect_reports 6
}

@test "the container image builds offline on a Debian base imported into the engine" {
    local base="${ENGINE_BASE:-$BATS_FILE_TMPDIR/engine-base.tar}" log="$BATS_TEST_TMPDIR/build.log" options=()
    [[ -e "$base" ]] || "$TESTS_DIR/engine-base" "$base"
    engine import - "$IMAGE_BASE" <"$base" >/dev/null
    # Podman's build runs each step in the cgroup it is given, not below it
    [[ "$ENGINE" == docker ]] || options=("${SANDBOX_OPTIONS[@]/%$ENGINE_CGROUP/$ENGINE_CGROUP/build}")
    engine build "${options[@]}" --build-arg=BASE="$IMAGE_BASE" --tag="$IMAGE" "$TESTS_DIR/.." >"$log" 2>&1 ||
        { grep -v "level=" "$log" | tail -n 30 >&2; return 1; }
    # the base and the build stage, each copied whole by the vfs storage,
    # are not needed any more
    engine rmi "$IMAGE_BASE" >/dev/null
    engine image prune --force >/dev/null
}

@test "the image on the engine's network, as its user with CAP_NET_RAW alone: one report per ICMP frame, in the engine's logs" {
    start_image
    diff -u - <(sniffer_in_run_credentials) <<END
Uid: 65532
Gid: 65532
CapPrm: 0000000000002000
CapEff: 0000000000002000
CapBnd: 0000000000002000
END
    ping_c2 5
    expect_logged_reports 10
}

@test "stop ends the image's run by its signal, every report before it kept" {
    start_image
    ping_c2 3
    wait_until logged at_least_reports 6
    engine stop "$RUN" >/dev/null
    # 128 + SIGTERM, which the init passed on; the SIGKILL that stop sends
    # after 10 s would be 137
    expect_run_status 143
    logged diff -u <(banner_and_reports 6) "$OUT"
    [[ ! -s "$ERR" ]]
}

@test "without CAP_NET_RAW the image is refused" {
    local options=("${IMAGE_OPTIONS[@]/--cap-add=NET_RAW/--cap-drop=NET_RAW}")
    # the kernel refuses to start a binary whose file capability it cannot grant
    expect_refused 1 "[[]FATAL tini (*)[]] exec /usr/bin/sniffer failed: Operation not permitted" "${options[@]}"
    if [[ "$ENGINE" == docker ]]; then
        # Docker gives a user other than root no capability of its own, and
        # no-new-privileges keeps the file capability from being granted
        expect_refused 2 "Couldn't open device: $LAB_BRIDGE: You don't have permission to perform this capture on that device (socket: Operation not permitted)" \
            "${IMAGE_OPTIONS[@]}" --security-opt=no-new-privileges
    fi
}

@test "the network removed: the image's run ends with status 2 and the capture diagnostic" {
    start_image
    remove_bridge
    wait_until run_ended
    run ! bridge_exists
    expect_run_status 2
    logged expect_capture_failure 0
}
