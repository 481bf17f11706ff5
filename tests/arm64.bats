#!/usr/bin/env bats
# The arm64 package on an arm64 machine: a Debian release (MACHINE_SUITE,
# default this machine's) for arm64 under qemu-system-aarch64, emulated in
# software, with Debian's arm64 kernel, udev and systemd, and Docker as
# Debian ships it. The package comes as users get it: by apt, from the
# repository that scripts/release.sh makes, served over HTTP from a network
# namespace of the test's own to the guest's network card. The tests run in
# order, one life of the machine: installed from the repository with the
# bridge absent, Docker's network made and removed, the container image
# built for arm64 (tests/engine-arm64-image) run by Docker there, upgraded
# from the repository to a newer build, removed. Far too slow for the default run:
# `scripts/test.sh --arm64` runs it (doc/development.md).

# the sniffer under test is the guest's, which helpers.bash asks for
export SNIFFER=/usr/bin/sniffer
load helpers
load container

# Everything in the machine runs under software emulation of another
# processor: slow, and slower on a busy host. Every wait is for a condition,
# on this deadline.
DEADLINE_SECONDS=300
VM_DEADLINE_SECONDS=900
NETWORK=lab
# the repository's server, in the namespace at the other end of the guest's
# network card
SERVER_IP=10.99.0.1 GUEST_IP=10.99.0.2 SERVER_PORT=8080

setup_file() {
    export MACHINE_ARCH=arm64 MACHINE_SUITE="${MACHINE_SUITE:-$(debian_own_suite)}"
    command -v qemu-system-aarch64 >/dev/null || { echo "qemu-system-aarch64 is missing: scripts/install-deps.sh installs it" >&2; return 1; }
    export VM_STATE="$BATS_FILE_TMPDIR/vm" IMAGE="$BATS_FILE_TMPDIR/disk.img" WWW="$BATS_FILE_TMPDIR/www"
    export VM_NETNS="snf$$a$RANDOM-server"
    ip netns add "$VM_NETNS"
    mkdir -p "$WWW"
    # the two releases and the container image, made while the machine's
    # image is made
    in_background releases repositories
    in_background container-image timed_image
    step_time image
    vm_make "$IMAGE" prepare_root docker.io apparmor iproute2 iputils-ping busybox-static procps \
        libpcap0.8 libsystemd0 || return 1
    DEADLINE_SECONDS=1800 wait_until test -s "$BATS_FILE_TMPDIR/releases.status"
    [[ "$(cat "$BATS_FILE_TMPDIR/releases.status")" == 0 ]] || { cat "$BATS_FILE_TMPDIR/releases.log" >&2; return 1; }
    sed -n 's/^the release command/# &/p' "$BATS_FILE_TMPDIR/releases.log" >&3
    step_time boot
    vm_boot vm "$IMAGE" || return 1
    guest systemctl is-system-running --wait >/dev/null || true
    step_time
    network_up
    serve older
    guest systemd-run --unit=link-monitor --quiet ip monitor link
}

teardown_file() {
    [[ ! -s "$BATS_FILE_TMPDIR/server.pid" ]] || kill "$(cat "$BATS_FILE_TMPDIR/server.pid")" 2>/dev/null || true
    vm_remove vm
    [[ -z "${VM_NETNS:-}" ]] || ip netns del "$VM_NETNS" 2>/dev/null || true
    rm -f "$IMAGE" "$IMAGE.kernel" "$IMAGE.initrd"
}

# step_time NAME: the time of the step before, on the TAP stream, and the
# start of the next.
step_time() {
    [[ -z "${STEP_NAME:-}" ]] || echo "# $STEP_NAME: $((SECONDS - STEP_START)) s" >&3
    STEP_NAME="${1:-}" STEP_START=$SECONDS
    [[ -z "$STEP_NAME" ]] || progress "$STEP_NAME ($MACHINE_SUITE, arm64)"
}

# repositories: the release command's repository for the arm64 machine's
# release, signed with a throwaway key, twice: from the sources' commit
# (older) and from a commit on it that only gives a higher version (newer).
repositories() {
    local sources="$TESTS_DIR/.." clone="$BATS_FILE_TMPDIR/newer-sources" version start
    export GNUPGHOME="$BATS_FILE_TMPDIR/gnupg"
    mkdir -m 0700 "$GNUPGHOME"
    gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key 'sniffer arm64 test <test@example.org>' ed25519 sign never
    KEY="$(gpg --batch --with-colons --list-keys test@example.org | awk -F: '$1 == "fpr" { print $10; exit }')"
    git -c safe.directory='*' clone --quiet "$sources" "$clone"
    version="$(dpkg-parsechangelog -l "$clone/debian/changelog" -S Version)"
    { printf 'sniffer (%s+next) unstable; urgency=medium\n\n  * A test build of a higher version.\n\n -- sniffer tests <test@example.org>  %s\n\n' \
        "$version" "$(date -R)"; cat "$clone/debian/changelog"; } >"$clone/debian/changelog.new"
    mv "$clone/debian/changelog.new" "$clone/debian/changelog"
    git -C "$clone" -c user.name=tests -c user.email=test@example.org commit --quiet -a -m "a higher version"
    start=$SECONDS
    "$sources/scripts/release.sh" -k "$KEY" -o "$BATS_FILE_TMPDIR/older" -s "$MACHINE_SUITE" -a arm64 HEAD || return 1
    echo "the release command, $MACHINE_SUITE arm64: $((SECONDS - start)) s"
    "$clone/scripts/release.sh" -k "$KEY" -o "$BATS_FILE_TMPDIR/newer" -s "$MACHINE_SUITE" -a arm64 HEAD || return 1
    gpgconf --kill gpg-agent
}

# in_background NAME CMD...: CMD in the background, its output in
# NAME.log and its status, once it ends, in NAME.status
in_background() {
    { local status=0; "${@:2}" >"$BATS_FILE_TMPDIR/$1.log" 2>&1 || status=$?; echo "$status" >"$BATS_FILE_TMPDIR/$1.status"; } 3>&- &
}

timed_image() {
    local start=$SECONDS
    "$TESTS_DIR/engine-arm64-image" "$WWW/sniffer-image.tar" || return 1
    echo "the container image for arm64, its base made and built: $((SECONDS - start)) s"
}

# serve older|newer: that repository is the one the server serves
serve() {
    rm -rf "$WWW/sniffer"
    cp -a "$BATS_FILE_TMPDIR/$1" "$WWW/sniffer"
    [[ -s "$BATS_FILE_TMPDIR/server.pid" ]] && return
    ip netns exec "$VM_NETNS" busybox httpd -f -p "$SERVER_IP:$SERVER_PORT" -h "$WWW" </dev/null >/dev/null 2>&1 3>&- &
    echo "$!" >"$BATS_FILE_TMPDIR/server.pid"
}

# prepare_root ROOT: the guest's apt sources only the repository's (set
# once the guest is up), the containers' image, and Docker off until its
# test starts it. The root's programs are arm64's, run emulated.
prepare_root() {
    local root="$1" applet
    rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
    binfmt_run arm64 env -u TMPDIR chroot "$root" systemctl --quiet disable docker.service docker.socket containerd.service 2>/dev/null ||
        return 1
    mkdir -p "$root/root/image/bin"
    cp "$root/bin/busybox" "$root/root/image/bin/"
    for applet in $(binfmt_run arm64 env -u TMPDIR chroot "$root" /bin/busybox --list); do
        [[ "$applet" == busybox ]] || ln -s busybox "$root/root/image/bin/$applet"
    done
}

# network_up: the server's end of the guest's network card and the
# guest's, and the repository in the guest's apt sources, with its key.
network_up() {
    local key component
    ip -n "$VM_NETNS" addr add "$SERVER_IP/24" dev vm0
    ip -n "$VM_NETNS" link set vm0 up
    guest sh -e -c 'card="$(ls /sys/class/net | grep -v -x lo | head -n 1)"
        ip addr add "$1/24" dev "$card" && ip link set "$card" up' sh "$GUEST_IP"
    wait_until guest ping -q -c 1 -W 2 "$SERVER_IP"
    key="$BATS_FILE_TMPDIR/older/sniffer-archive-keyring.gpg"
    component="$(sed -n 's/^Components: //p' "$BATS_FILE_TMPDIR/older/dists/$MACHINE_SUITE/Release")"
    guest mkdir -p /etc/apt/keyrings
    vm_write vm /etc/apt/keyrings/sniffer-archive-keyring.gpg <"$key"
    printf 'Types: deb\nURIs: http://%s:%s/sniffer\nSuites: %s\nComponents: %s\nSigned-By: /etc/apt/keyrings/sniffer-archive-keyring.gpg\n' \
        "$SERVER_IP" "$SERVER_PORT" "$MACHINE_SUITE" "$component" | vm_write vm /etc/apt/sources.list.d/sniffer.sources
}

setup() { progress "test $BATS_SUITE_TEST_NUMBER: $BATS_TEST_DESCRIPTION"; }

guest() { in_vm vm "$@"; }
note() { echo "# $*" >&3; }
apt() { guest env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }

# The service's state, "ActiveState Result", and other properties.
service_state() { guest systemctl show --property=ActiveState --property=Result sniffer.service | sort | cut -d= -f2 | paste -sd' '; }
service() { guest systemctl show --property="$1" --value sniffer.service; }
status_is() { [[ "$(service StatusText)" == "$1" ]]; }
no_unit_failed() { diff -u /dev/null <(guest systemctl list-units --failed --plain --no-legend); }
# waiting: the bridge away, the unit active and waiting for it, none failed
waiting() {
    wait_until status_is "Waiting for $LAB_BRIDGE to appear"
    [[ "$(service_state)" == "active success" ]]
    no_unit_failed
}
installed_version() { guest dpkg-query -W -f='${Version} ${Architecture}' sniffer; }
repository_version() { dpkg-deb -f "$(find "$BATS_FILE_TMPDIR/$1/pool" -name 'sniffer_*_arm64.deb')" Version; }

# The service's lines in its journal namespace after the mark that
# begin_run set, the banner's time and the reports.
begin_run() {
    RUN_CURSOR="$(guest journalctl --namespace=sniffer -n 1 -o cat --show-cursor _SYSTEMD_UNIT=sniffer.service | sed -n 's/^-- cursor: //p')"
}
run_lines() { guest journalctl --namespace=sniffer -o cat "$@" ${RUN_CURSOR:+--after-cursor="$RUN_CURSOR"} _SYSTEMD_UNIT=sniffer.service; }
run_has_banner() { [[ "$(run_lines | head -n 1)" == "$BANNER" ]]; }
run_reports() { run_lines | grep -c -x "$REPORT" || true; }
run_has_at_least_reports() { (($(run_reports) >= $1)); }
banner_time() { run_lines -o short-unix | awk -v banner="$BANNER" 'index($0, banner) { print $1; exit }'; }
# every line of or about sniffer in any journal since TIME, but the guest
# agent's notes of the commands it runs
lines_since() {
    guest journalctl --namespace=+sniffer --no-hostname -o short-unix --since="@${1%.*}" |
        taken_after "$1" | grep -i sniffer | grep -v ' qemu-ga\[' || true
}

# bridge_up_since TIME: when the kernel told `ip monitor` that the bridge was
# up, after TIME
bridge_up_since() {
    guest journalctl -u link-monitor -o short-unix --since="@${1%.*}" | awk -v since="$1" -v bridge="$LAB_BRIDGE" '
        $1 >= since && index($0, " " bridge ":") && /[<,]UP[,>]/ && !/ Deleted / { print $1; exit }'
}
bridge_was_up() { [[ -n "$(bridge_up_since "$1")" ]]; }

# Docker's network on the bridge's name and two containers on it; pings
# between them; the network removed.
docker_network() {
    guest docker network create -o com.docker.network.bridge.name="$LAB_BRIDGE" "$NETWORK" >/dev/null
    guest docker run -d --name c1 --network "$NETWORK" lab-busybox sleep 1d >/dev/null
    guest docker run -d --name c2 --network "$NETWORK" lab-busybox sleep 1d >/dev/null
    C2_IP="$(guest docker inspect --format "{{(index .NetworkSettings.Networks \"$NETWORK\").IPAddress}}" c2)"
}
ping_containers() { guest docker exec c1 ping -q -c "$1" -i 0.2 -W 5 "$C2_IP" >/dev/null; }
docker_network_gone() { guest docker rm -f c1 c2 >/dev/null && guest docker network rm "$NETWORK" >/dev/null; }
# expect_run_reports N: after N frames, a sentinel echo; the run's lines
# are exactly the banner and N+2 reports
expect_run_reports() {
    ping_containers 1
    wait_until run_has_at_least_reports $(($1 + 2))
    diff -u <(banner_and_reports $(($1 + 2))) <(run_lines)
}

@test "installed by apt from the repository on an arm64 machine: the arm64 build, enabled, active and waiting; quiet while the bridge is away, 0 restarts" {
    local since restarts
    guest uname -m | grep -qx aarch64
    apt update >/dev/null
    apt install sniffer >/dev/null
    [[ "$(installed_version)" == "$(repository_version older) arm64" ]]
    note "installed: sniffer $(installed_version) on $(guest uname -m), Debian $(guest cat /etc/debian_version)"
    [[ "$(guest systemctl is-enabled sniffer.service)" == enabled ]]
    waiting
    restarts="$(service NRestarts)"
    since="$(journal_mark guest)"
    sleep 60
    note "the bridge away, 60 s: $(lines_since "$since" | grep -c .) line(s), $(($(service NRestarts) - restarts)) restart(s)"
    diff -u /dev/null <(lines_since "$since")
    [[ "$(service NRestarts)" == "$restarts" ]]
    waiting
}

@test "Docker's network on arm64: 3 times made, the banner at once and the pings exactly reported; removed, the unit waits again with no unit failed" {
    local cycle start up banner
    guest systemctl start docker.service
    guest sh -c 'tar -C /root/image -c . | docker import - lab-busybox >/dev/null'
    for ((cycle = 1; cycle <= 3; cycle++)); do
        begin_run
        start="$(guest date +%s.%N)"
        docker_network
        wait_until run_has_banner
        wait_until bridge_was_up "$start"
        up="$(bridge_up_since "$start")" banner="$(banner_time)"
        note "cycle $cycle: the banner $(awk -v up="$up" -v banner="$banner" 'BEGIN { printf "%.2f", banner - up }') s after the bridge came up"
        ping_containers 3
        expect_run_reports 6
        begin_run
        docker_network_gone
        waiting
        # at most the one diagnostic of the bridge's removal
        diff -u /dev/null <(run_lines | grep -v "^Couldn't capture packets: " || true)
    done
}

@test "the container image built for arm64 by Podman (--platform linux/arm64): run by the arm64 machine's Docker as containers.md says, it reports each frame on Docker's network exactly" {
    DEADLINE_SECONDS=900 wait_until test -s "$BATS_FILE_TMPDIR/container-image.status"
    [[ "$(cat "$BATS_FILE_TMPDIR/container-image.status")" == 0 ]] || { cat "$BATS_FILE_TMPDIR/container-image.log" >&2; return 1; }
    note "$(grep '^the container image' "$BATS_FILE_TMPDIR/container-image.log")"
    guest busybox wget -q -O /root/sniffer-image.tar "http://$SERVER_IP:$SERVER_PORT/sniffer-image.tar"
    guest docker load --input /root/sniffer-image.tar >/dev/null
    # named as Podman names what it builds
    [[ "$(guest docker image inspect --format '{{.Architecture}}' localhost/sniffer)" == arm64 ]]
    docker_network
    guest docker run -d --name sniffer --network host --cap-drop ALL --cap-add NET_RAW --read-only localhost/sniffer >/dev/null
    image_lines() { guest docker logs sniffer 2>&1; }
    image_has_banner() { [[ "$(image_lines | head -n 1)" == "$BANNER" ]]; }
    image_reports() { (($(image_lines | grep -c -x "$REPORT") >= $1)); }
    wait_until image_has_banner
    ping_containers 3
    ping_containers 1
    wait_until image_reports 8
    diff -u <(banner_and_reports 8) <(image_lines)
    guest docker rm -f sniffer >/dev/null
    docker_network_gone
    waiting
}

@test "upgraded by apt from the repository to a newer build while it captures: enabled still, restarted, and capturing exactly" {
    local run
    docker_network
    wait_until run_has_banner
    run="$(service InvocationID)"
    serve newer
    apt update >/dev/null
    begin_run
    apt upgrade >/dev/null
    [[ "$(installed_version)" == "$(repository_version newer) arm64" ]]
    note "upgraded by apt-get upgrade: sniffer $(installed_version)"
    [[ "$(guest systemctl is-enabled sniffer.service)" == enabled ]]
    [[ "$(service InvocationID)" != "$run" ]]
    wait_until run_has_banner
    ping_containers 3
    expect_run_reports 6
    begin_run
    docker_network_gone
    waiting
}

@test "removed and purged by apt: no unit failed, nothing of sniffer's running or left" {
    apt remove sniffer >/dev/null
    no_unit_failed
    run -1 guest pgrep -x sniffer
    apt purge sniffer >/dev/null
    no_unit_failed
    [[ "$(guest systemctl show --property=LoadState --value sniffer.service)" == not-found ]]
    run -1 guest pgrep -f run-on-bridge
}
