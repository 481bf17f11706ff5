# shellcheck shell=bash
# Pristine Debian machines of the test's own, booted under a real systemd:
# minimal roots made with mmdebstrap from this machine's apt sources, each
# booted with systemd-nspawn in a network namespace of its own. Source this
# file, set CONTAINER_STATE to a directory of the run's own (and MACHINE_SUITE
# and MACHINE_ARCH for a root of another Debian release or architecture than
# this machine's), then:
#   container_make ROOT PACKAGE...    make a root with these packages in ROOT
#   container_boot NAME ROOT [NETNS]  boot ROOT as the container NAME, in a
#                                     new network namespace or in the named
#                                     one NETNS, and wait for systemd to be up
#   container_running NAME            wait for NAME's systemd to be up, as
#                                     after a reboot
#   in_container NAME CMD...          run CMD in the container NAME, as root
#   container_stop NAME               power it off and remove its cgroups,
#                                     keeping its root to boot again
#   container_remove NAME             power it off and remove its root and
#                                     cgroups; safe to repeat
#   package_depends DEB               the packages DEB depends on, for a root
#   release_before                    the tested release before this one
#   package_on_release SUITE OUT-DIR  the package built on the release SUITE
#
# The host's PID 1 need not be systemd: nspawn is given a cgroup of its own
# (--keep-unit) and registers with no machine manager (--register=no). What
# a container's functions need to know of it lives in files under
# CONTAINER_STATE/NAME, so that every test of a bats file reaches it.

CONTAINER_DEADLINE_SECONDS=120

# shellcheck source=../scripts/debian-root.bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/debian-root.bash"

container_make() {
    local root="$1" packages suite
    shift
    # From Debian 13 on, the docker command is a package of its own that
    # docker.io only recommends: it goes in with docker.io where the archive
    # has it (an apt pattern, which matches nothing elsewhere).
    [[ " $* " != *" docker.io "* ]] || set -- "$@" '?exact-name(docker-cli)'
    packages="$(IFS=,; echo "$*")"
    suite="${MACHINE_SUITE:-$(debian_own_suite)}" || return 1
    if ! debian_root "$root" "$suite" --variant=minbase --architectures="$(machine_arch)" "${CONTAINER_ROOT_OPTIONS[@]}" \
        --include="$packages"; then
        echo "container: mmdebstrap could not make the root" >&2
        rm -rf --one-file-system "$root" "$root.log"
        return 1
    fi
    rm -f "$root.log"
}

machine_arch() { echo "${MACHINE_ARCH:-$(dpkg --print-architecture)}"; }
# more of mmdebstrap's options for the roots that container_make makes
CONTAINER_ROOT_OPTIONS=()

# remove_cgroups CGROUP...: removes each cgroup with those below it. The
# processes killed in them leave a moment later, so it tries for a while.
remove_cgroups() {
    local end=$((SECONDS + 10)) cgroup left
    while :; do
        left=()
        for cgroup in "$@"; do
            [[ -d "$cgroup" ]] || continue
            find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [[ -d "$cgroup" ]] && left+=("$cgroup")
        done
        ((${#left[@]} > 0)) || return 0
        ((SECONDS < end)) || { echo "container: cgroups left behind: ${left[*]}" >&2; return 1; }
        sleep 0.1
    done
}

# The packages a .deb depends on, one a word, to go into a root as it is
# made: a container has no network to fetch them from.
package_depends() { dpkg-deb -f "$1" Depends | sed 's/([^)]*)//g; s/[ |]*,[ ]*/ /g'; }

# The tested Debian release before this machine's, which a host of this one
# was upgraded from; none on the oldest.
release_before() {
    local own i
    own="$(debian_own_suite)" || return 1
    for ((i = 1; i < ${#DEBIAN_SUITES[@]}; i++)); do
        [[ "${DEBIAN_SUITES[i]}" != "$own" ]] || { echo "${DEBIAN_SUITES[i - 1]}"; return 0; }
    done
    echo "no tested Debian release before $own" >&2
    return 1
}

# package_on_release SUITE OUT-DIR: builds the package of these sources in a
# pristine root of the Debian release SUITE, as a host of that release
# builds it, and prints the path of its .deb in OUT-DIR.
package_on_release() {
    local suite="$1" out="$2" root="$2/root" deb status=0
    # with apt's lists, which tell the build's dependency check what the
    # release lacks
    debian_root "$root" "$suite" --variant=minbase --skip=cleanup/apt/lists \
        --include='build-essential,debhelper,cmake,pkgconf,libpcap-dev,systemd,?exact-name(systemd-dev)' || return 1
    mkdir "$root/root/sources"
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/root/sources" -xf -
    deb="$(unshare --fork --pid --mount --propagation=private sh -c 'mount -t proc proc "$1/proc" &&
        exec env -u TMPDIR chroot "$1" /root/sources/scripts/package.sh /root/packages' sh "$root")" &&
        cp "$root$deb" "$out/" || status=1
    rm -rf --one-file-system "$root" "$root.log"
    ((status == 0)) || { echo "could not build the package on $suite" >&2; return 1; }
    echo "$out/$(basename "$deb")"
}

# The cgroup hierarchies that systemd uses on this host: the unified one and,
# on a hybrid host, the named systemd one beside it.
container_hierarchies() {
    if [[ "$(stat -f -c %T /sys/fs/cgroup)" == cgroup2fs ]]; then
        echo /sys/fs/cgroup
        return
    fi
    local hierarchy
    for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
        [[ -d "$hierarchy" ]] && echo "$hierarchy"
    done
}

container_boot() {
    local name="$1" root="$2" netns="${3:-}" state="${CONTAINER_STATE:?}/$1" machine network
    machine="sniffer-test-$$-$RANDOM-$name"
    mkdir -p "$state"
    echo "$root" >"$state/root"
    # a test run's own cgroup names begin with its SNIFFER_CGROUP_TAG
    container_hierarchies | sed "s|\$|/${SNIFFER_CGROUP_TAG:-}$machine|" >"$state/cgroups"
    # shellcheck disable=SC2046 # one path a line
    mkdir $(cat "$state/cgroups") || return 1
    # The network namespace is the container's own either way; nspawn
    # gives it CAP_NET_ADMIN there only for one it makes itself.
    network=(--private-network)
    [[ -z "$netns" ]] || network=(--network-namespace-path="/run/netns/$netns" --capability=CAP_NET_ADMIN)
    # A keeper process runs nspawn, and again whenever it ends with 133: the
    # container rebooted. nspawn keeps a directory of its own under
    # /run/systemd/nspawn, and before it boots again it refuses to clean
    # that up unless it is on a tmpfs: it gets one, in a mount namespace of
    # its own.
    (
        while read -r cgroup; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done <"$state/cgroups"
        status=133
        while ((status == 133)); do
            status=0
            unshare --mount --propagation=private sh -e -c \
                'mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn && exec "$@"' nspawn \
                systemd-nspawn --quiet --boot "${network[@]}" --register=no --keep-unit \
                --console=passive --machine="$machine" --directory="$root" || status=$?
        done
        exit "$status"
    ) </dev/null >"$state/boot.log" 2>&1 3>&- &
    echo "$!" >"$state/keeper"
    container_running "$name"
}

# The container's nspawn and its PID 1, which change when it reboots.
container_nspawn() { pgrep -P "$(cat "$CONTAINER_STATE/$1/keeper")"; }
container_leader() {
    local nspawn
    nspawn="$(container_nspawn "$1")" && pgrep -P "$nspawn"
}

container_running() {
    local name="$1" keeper end=$((SECONDS + CONTAINER_DEADLINE_SECONDS)) state=
    keeper="$(cat "$CONTAINER_STATE/$name/keeper")"
    while ((SECONDS < end)) && kill -0 "$keeper" 2>/dev/null; do
        if container_leader "$name" >/dev/null; then
            state="$(in_container "$name" timeout 5 systemctl is-system-running --wait 2>/dev/null || true)"
            [[ "$state" == running || "$state" == degraded ]] && return 0
        fi
        sleep 0.2
    done
    echo "container: systemd-nspawn could not boot $name (system state '$state'):" >&2
    tail -n 20 "$CONTAINER_STATE/$name/boot.log" >&2
    return 1
}

# --root and --wd: nspawn may have entered its root with chroot rather than
# pivot_root, so the mount namespace alone does not lead there. A TMPDIR of
# the host's (a test run's own) is not there: the machine's /tmp is used.
in_container() {
    local leader
    leader="$(container_leader "$1")" || { echo "container: $1 is not running" >&2; return 1; }
    shift
    nsenter --target "$leader" --all --root --wd env -u TMPDIR "$@"
}

container_stop() {
    local state="${CONTAINER_STATE:?}/$1" keeper end leader
    [[ -d "$state" ]] || return 0
    keeper="$(cat "$state/keeper" 2>/dev/null || true)"
    if [[ -n "$keeper" ]] && kill -0 "$keeper" 2>/dev/null; then
        # SIGRTMIN+4 asks systemd to power off
        leader="$(container_leader "$1" || true)"
        [[ -z "$leader" ]] || kill -s RTMIN+4 "$leader" 2>/dev/null || true
        end=$((SECONDS + 30))
        while kill -0 "$keeper" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
        kill -KILL "$keeper" "$(container_nspawn "$1")" 2>/dev/null || true
        while kill -0 "$keeper" 2>/dev/null; do sleep 0.1; done
    fi
    # shellcheck disable=SC2046 # one path a line
    remove_cgroups $(cat "$state/cgroups" 2>/dev/null)
}

container_remove() {
    local state="${CONTAINER_STATE:?}/$1" root
    [[ -d "$state" ]] || return 0
    container_stop "$1"
    root="$(cat "$state/root" 2>/dev/null || true)"
    [[ -z "$root" ]] || rm -rf --one-file-system "$root"
    rm -rf "$state"
}

# A container engine of Debian's, Docker or Podman, run in PID, network and
# mount namespaces of the test's own. Its network namespace is named as a
# lab's (scripts/lab.bash), so that `on lab` and the sniffer helpers reach
# the bridges it makes there. Inside, a tmpfs of its own covers each host
# path the engines write to (their data, exec and run directories all live
# under /run; one the host lacks, such as /etc/docker, is made inside the
# namespace alone, tests/engine-ns) and the rest of the file system is
# read-only, so nothing of theirs reaches the host; their containers'
# cgroups go under a parent of the run's own. The sources stay in sight at
# their own path, read-only, wherever they are, even under /tmp: the engine
# builds the image from them. Source this file and scripts/lab.bash, then:
#   engine_up ENGINE    start ENGINE (docker or podman), with the image
#                       ENGINE_IMAGE, a busybox root
#   engine ARG...       the engine's command line client, inside
#   in_engine CMD...    run CMD inside the engine's namespaces
#   engine_down         end everything in the namespaces and remove them and
#                       the cgroups; safe to repeat

ENGINE_IMAGE=lab-busybox
ENGINE_HIDDEN_PATHS=(/run /tmp /var/tmp /var/cache /etc/docker)

engine_up() {
    ENGINE="$1"
    lab_names "snf$$r${RANDOM}${RANDOM}"
    LAB_NS="$LAB_PREFIX-engine"
    ENGINE_CGROUP="${SNIFFER_CGROUP_TAG:-}$LAB_PREFIX-engine"
    ENGINE_LOG="$(mktemp "${TMPDIR:-/tmp}/$LAB_PREFIX-engine.XXXXXX.log")"
    # Podman 5 warns on stderr at every command where the cgroups are v1, as
    # on a hybrid test machine. A Debian 13 host has v2, where it does not:
    # the warning is kept out of the output that the tests read, as users
    # there never see it.
    if [[ "$ENGINE" == podman && "$(stat -f -c %T /sys/fs/cgroup)" != cgroup2fs ]]; then
        export PODMAN_IGNORE_CGROUPSV1_WARNING=1
    fi
    unshare --net --pid --fork --mount --mount-proc "$TESTS_DIR/engine-ns" --keep "$(cd "$TESTS_DIR/.." && pwd)" \
        "${ENGINE_HIDDEN_PATHS[@]}" \
        </dev/null >"$ENGINE_LOG" 2>&1 3>&- &
    ENGINE_UNSHARE=$!
    if ! engine_start; then
        echo "engine: could not start $ENGINE:" >&2
        tail -n 20 "$ENGINE_LOG" >&2
        engine_down
        return 1
    fi
}

engine_start() {
    local end=$((SECONDS + CONTAINER_DEADLINE_SECONDS))
    until grep -q '^ready$' "$ENGINE_LOG"; do
        ((SECONDS < end)) && kill -0 "$ENGINE_UNSHARE" 2>/dev/null || return 1
        sleep 0.05
    done
    ENGINE_INIT="$(pgrep -P "$ENGINE_UNSHARE")"
    ip netns attach "$LAB_NS" "$ENGINE_INIT" || return 1
    if in_engine touch /.engine-probe 2>/dev/null; then
        in_engine rm -f /.engine-probe
        echo "engine: the file system is writable inside, the engine would write to the host" >&2
        return 1
    fi
    # without its client the engine would seem never to come up
    if ! in_engine test -x "/usr/bin/$ENGINE"; then
        echo "engine: no /usr/bin/$ENGINE (on Debian 13, Docker's is in the package docker-cli)" >&2
        return 1
    fi
    if [[ "$ENGINE" == docker ]]; then
        in_engine dockerd --data-root=/run/engine/docker --exec-root=/run/engine/exec \
            --pidfile=/run/engine/docker.pid --host=unix:///run/engine/docker.sock \
            --storage-driver=vfs --cgroup-parent="/$ENGINE_CGROUP" </dev/null >>"$ENGINE_LOG" 2>&1 3>&- &
        local dockerd=$!
        until engine info >/dev/null 2>&1; do
            ((SECONDS < end)) && kill -0 "$dockerd" 2>/dev/null || return 1
            sleep 0.1
        done
    fi
    # a busybox root, its applets linked relatively so that they work inside
    in_engine sh -c 'mkdir -p /tmp/image/bin && cp /bin/busybox /tmp/image/bin &&
        cd /tmp/image/bin && for applet in $(./busybox --list); do [ "$applet" = busybox ] || ln -s busybox "$applet"; done' &&
        in_engine tar -C /tmp/image -cf - . | engine import - "$ENGINE_IMAGE" >/dev/null
}

# --root: entering a mount namespace leads to its root, not to the root
# directory of its processes where that is a chroot, as on a test machine
# that is itself one; the engine's own /tmp, not a TMPDIR of the host's
in_engine() { nsenter --target "$ENGINE_INIT" --pid --mount --net --root --wd env -u TMPDIR "$@"; }

# Debian's own client (docker.io's on 12, docker-cli's on 13): a newer one
# may come first in PATH; Podman's keeps all it has in the engine's /run
PODMAN_OPTIONS=(--root=/run/engine/podman/storage --runroot=/run/engine/podman/run
    --tmpdir=/run/engine/podman/tmp --network-config-dir=/run/engine/podman/networks
    --storage-driver=vfs --cgroup-manager=cgroupfs --events-backend=file --network-backend=netavark)
engine() {
    case "$ENGINE" in
        docker) in_engine /usr/bin/docker --host=unix:///run/engine/docker.sock "$@" ;;
        podman) in_engine /usr/bin/podman "${PODMAN_OPTIONS[@]}" "$@" ;;
    esac
}

engine_down() {
    # the end of the namespace's first process ends every other one in it
    [[ -z "${ENGINE_INIT:-}" ]] || kill -KILL "$ENGINE_INIT" 2>/dev/null || true
    if [[ -n "${ENGINE_UNSHARE:-}" ]]; then
        kill -KILL "$ENGINE_UNSHARE" 2>/dev/null || true
        wait "$ENGINE_UNSHARE" 2>/dev/null || true
    fi
    ENGINE_INIT='' ENGINE_UNSHARE=''
    lab_down
    if [[ -n "${ENGINE_CGROUP:-}" ]]; then
        # shellcheck disable=SC2046 # one path a line
        remove_cgroups $(find /sys/fs/cgroup/ /sys/fs/cgroup/*/ -maxdepth 1 -name "$ENGINE_CGROUP" -type d)
    fi
    [[ -z "${ENGINE_LOG:-}" ]] || rm -f "$ENGINE_LOG"
}

# Virtual machines of the test's own: a Debian root made as a container's,
# with a kernel, written to an ext4 disk image and booted under QEMU, with its
# own kernel, udev and systemd. This machine kind runs no guest in hardware,
# so QEMU emulates the processor in software, on as many threads as the
# guest has processors. The test talks to the guest through QEMU's guest
# agent on a virtio serial port. A machine of MACHINE_ARCH arm64 is QEMU's
# "virt" board. With VM_NETNS set, the guest has a network card too, whose
# other end is the interface vm0 in that network namespace. Source this
# file, set VM_STATE to a directory of the run's own, then:
#   vm_make IMAGE ROOT-HOOK PACKAGE...  make the disk image IMAGE (and its
#                               IMAGE.kernel, IMAGE.initrd) from a root with
#                               these packages; ROOT-HOOK is a command run
#                               with the root's path before it is written
#   vm_boot NAME IMAGE          boot IMAGE as NAME, writing to it, and wait
#                               for its guest agent
#   in_vm NAME CMD...           run CMD in NAME, as root; its output and status
#   vm_write NAME FILE          write stdin to FILE in NAME
#   vm_poweroff NAME            power NAME off and wait for QEMU to end
#   vm_remove NAME              end NAME's QEMU and remove what it made; safe
#                               to repeat (the image is the caller's)

VM_DEADLINE_SECONDS=300
VM_PACKAGES=(systemd-sysv udev dbus qemu-guest-agent)

vm_make() (
    local image="$1" hook="$2" root="$1.root"
    shift 2
    trap 'rm -rf --one-file-system "$root"' EXIT
    # Under emulation, the initramfs that initramfs-tools makes by default,
    # with most of the kernel's modules, takes minutes: a root of another
    # architecture gets one with the modules that mount the root alone
    # (udev loads the others from there), set before the kernel comes.
    [[ "$(machine_arch)" == "$(dpkg --print-architecture)" ]] || CONTAINER_ROOT_OPTIONS+=(--essential-hook='
        mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks" &&
        echo MODULES=list >"$1/etc/initramfs-tools/conf.d/vm" &&
        printf "%s\n" "#!/bin/sh" "[ \"\$1\" = prereqs ] && exit 0" ". /usr/share/initramfs-tools/hook-functions" \
            "force_load virtio_pci" "force_load virtio_blk" "force_load ext4" >"$1/etc/initramfs-tools/hooks/vm" &&
        chmod 755 "$1/etc/initramfs-tools/hooks/vm"')
    container_make "$root" "linux-image-$(machine_arch)" "${VM_PACKAGES[@]}" "$@" || return 1
    printf '/dev/vda / ext4 rw 0 1\n' >"$root/etc/fstab"
    echo vm >"$root/etc/hostname"
    "$hook" "$root" || { echo "vm: the root hook $hook failed" >&2; return 1; }
    local kernels=("$root"/boot/vmlinuz-*) initrds=("$root"/boot/initrd.img-*)
    cp "${kernels[-1]}" "$image.kernel"
    cp "${initrds[-1]}" "$image.initrd"
    rm -f "$image"
    truncate -s 4G "$image"
    mkfs.ext4 -q -d "$root" "$image" || { echo "vm: mkfs.ext4 could not write the image" >&2; return 1; }
)

# Debian 13's kernel sometimes panics early under emulation, an int3 in
# sched_clock_cpu: a fault of the emulator, not of the guest, so a boot that
# ends so is made again, up to VM_BOOT_TRIES times, and said so on stderr.
# Any other failure to come up fails at once.
VM_BOOT_TRIES=3

vm_boot() {
    local name="$1" image="$2" state="${VM_STATE:?}/$1" try
    mkdir -p "$state"
    (( ${#state} < 90 )) || { echo "vm: $state is too long a path for QEMU's sockets" >&2; return 1; }
    for ((try = 1; ; try++)); do
        vm_start "$name" "$image" && return 0
        if ! vm_emulator_panic "$state/console.log" || ((try >= VM_BOOT_TRIES)); then break; fi
        mv "$state/console.log" "$state/console-panic-$try.log"
        echo "vm: $name's kernel panicked in sched_clock_cpu, an emulator fault (boot $try of $VM_BOOT_TRIES); booting again" >&2
    done
    echo "vm: $name did not come up; QEMU and the console said:" >&2
    tail -n 5 "$state/qemu.log" >&2
    tail -n 30 "$state/console.log" >&2
    return 1
}

# vm_emulator_panic CONSOLE: the kernel panicked on an int3, in
# sched_clock_cpu or in what it called
vm_emulator_panic() {
    grep -q 'Kernel panic - not syncing' "$1" && grep -q 'int3' "$1" && grep -q 'sched_clock_cpu' "$1"
}

# vm_start NAME IMAGE: one boot, up to the guest agent's answer. A panic
# reboots, and so ends QEMU (-no-reboot).
vm_start() {
    local name="$1" image="$2" state="$VM_STATE/$1" pid machine console nic=(-nic none) netns=()
    case "$(machine_arch)" in
        amd64) machine=(qemu-system-x86_64 -cpu max) console=ttyS0 ;;
        arm64) machine=(qemu-system-aarch64 -machine virt -cpu cortex-a72) console=ttyAMA0 ;;
        *) echo "vm: no machine known for the architecture $(machine_arch)" >&2; return 1 ;;
    esac
    if [[ -n "${VM_NETNS:-}" ]]; then
        netns=(ip netns exec "$VM_NETNS")
        nic=(-netdev tap,id=net,ifname=vm0,script=no,downscript=no -device virtio-net-pci,netdev=net)
    fi
    "${netns[@]}" "${machine[@]}" -accel tcg,thread=multi,tb-size=512 -smp 2 -m 1024 \
        -nodefaults -nographic -monitor none "${nic[@]}" -no-reboot \
        -kernel "$image.kernel" -initrd "$image.initrd" \
        -append "root=/dev/vda rw console=$console quiet panic=-1" -serial "file:$state/console.log" \
        -drive "file=$image,format=raw,if=virtio,cache=unsafe" \
        -device virtio-rng-pci -device virtio-serial \
        -chardev "socket,id=agent,path=$state/agent.sock,server=on,wait=off" \
        -device virtserialport,chardev=agent,name=org.qemu.guest_agent.0 \
        </dev/null >"$state/qemu.log" 2>&1 3>&- &
    pid=$!
    echo "$pid" >"$state/qemu.pid"
    local end=$((SECONDS + VM_DEADLINE_SECONDS))
    until VM_AGENT_WAIT=2 VM_AGENT_TRIES=1 in_vm "$name" true 2>/dev/null; do
        if ((SECONDS >= end)) || ! kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            return 1
        fi
        sleep 0.5
    done
}

# vm_agent_call JSON: one request on the open agent connection; its
# answer in VM_ANSWER. An "error" answer fails. (The coprocess's pipes are
# not open in a command substitution.)
vm_agent_call() {
    echo "$1" >&"${VM_AGENT[1]}"
    IFS= read -r -t 30 VM_ANSWER <&"${VM_AGENT[0]}" || { echo "vm: no answer from the guest agent" >&2; return 1; }
    [[ "$VM_ANSWER" == '{"return"'* ]] || { echo "vm: the guest agent said: $VM_ANSWER" >&2; return 1; }
}

# json_string TEXT: TEXT as a JSON string
json_string() {
    local text="$1"
    text="${text//\\/\\\\}" text="${text//\"/\\\"}"
    text="${text//$'\n'/\\n}" text="${text//$'\t'/\\t}" text="${text//$'\r'/\\r}"
    printf '"%s"' "$text"
}

# One connection a command, to the agent as the coprocess VM_AGENT. A
# connection that the agent does not answer at all (seen once on a heavily
# loaded host) is made again, up to VM_AGENT_TRIES times: nothing has been
# asked of the guest yet, so trying again is safe.
in_vm() {
    local socket="${VM_STATE:?}/$1/agent.sock" status tries="${VM_AGENT_TRIES:-3}" agent answered
    shift
    [[ -S "$socket" ]] || { echo "vm: no agent socket $socket" >&2; return 1; }
    while :; do
        coproc VM_AGENT { exec socat - "UNIX-CONNECT:$socket" 2>/dev/null; }
        agent="$VM_AGENT_PID" status=0 answered=0
        if vm_sync; then
            answered=1
            vm_exec "$@" || status=$?
        fi
        kill "$agent" 2>/dev/null || true
        wait "$agent" 2>/dev/null || true
        ((answered == 0)) || return "$status"
        ((--tries > 0)) || { echo "vm: the guest agent did not answer" >&2; return 1; }
    done
}

# vm_sync: a sync with a fresh id, which skips any answer that an earlier,
# abandoned call left in the channel.
vm_sync() {
    local id="$RANDOM$RANDOM" answer=''
    echo "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":$id}}" >&"${VM_AGENT[1]}" || return 1
    until [[ "$answer" == "{\"return\": $id}" ]]; do
        IFS= read -r -t "${VM_AGENT_WAIT:-30}" answer <&"${VM_AGENT[0]}" || return 1
    done
}

# vm_exec CMD...: CMD run by the agent, its output and status. The answers
# are parsed as the agent writes them, without a JSON parser: base64 text
# and numbers.
vm_exec() {
    local arg args=() pid delay=0.01 end
    for arg in "${@:2}"; do args+=("$(json_string "$arg")"); done
    vm_agent_call "{\"execute\":\"guest-exec\",\"arguments\":{\"path\":$(json_string "$1"),
        \"arg\":[$(IFS=,; echo "${args[*]}")],\"capture-output\":true${VM_INPUT:+,\"input-data\":\"$VM_INPUT\"}}}" ||
        return 1
    [[ "$VM_ANSWER" =~ \"pid\":\ *([0-9]+) ]] || { echo "vm: no pid in $VM_ANSWER" >&2; return 1; }
    pid="${BASH_REMATCH[1]}"
    end=$((SECONDS + VM_DEADLINE_SECONDS))
    while :; do
        vm_agent_call "{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":$pid}}" || return 1
        [[ "$VM_ANSWER" =~ \"exited\":\ *true ]] && break
        ((SECONDS < end)) || { echo "vm: $1 ran longer than ${VM_DEADLINE_SECONDS}s" >&2; return 1; }
        sleep "$delay"
        delay=0.05
    done
    [[ ! "$VM_ANSWER" =~ \"out-data\":\ *\"([^\"]*)\" ]] || base64 -d <<<"${BASH_REMATCH[1]}"
    [[ ! "$VM_ANSWER" =~ \"err-data\":\ *\"([^\"]*)\" ]] || base64 -d <<<"${BASH_REMATCH[1]}" >&2
    [[ "$VM_ANSWER" =~ \"exitcode\":\ *([0-9]+) ]] && return "${BASH_REMATCH[1]}"
    [[ "$VM_ANSWER" =~ \"signal\":\ *([0-9]+) ]] && return $((128 + BASH_REMATCH[1]))
    return 128
}

vm_write() {
    local input
    input="$(base64 -w 0)"
    VM_INPUT="$input" in_vm "$1" sh -c 'cat >"$1"' sh "$2"
}

vm_poweroff() {
    local state="${VM_STATE:?}/$1" pid end
    pid="$(cat "$state/qemu.pid" 2>/dev/null)" || return 0
    in_vm "$1" systemctl --no-block poweroff >/dev/null 2>&1 || true
    end=$((SECONDS + VM_DEADLINE_SECONDS))
    while kill -0 "$pid" 2>/dev/null; do
        ((SECONDS < end)) || { echo "vm: $1 did not power off" >&2; vm_remove "$1"; return 1; }
        sleep 0.2
    done
    rm -f "$state/qemu.pid"
}

vm_remove() {
    local state="${VM_STATE:?}/$1" pid
    [[ -d "$state" ]] || return 0
    pid="$(cat "$state/qemu.pid" 2>/dev/null || true)"
    if [[ -n "$pid" ]]; then
        kill -KILL "$pid" 2>/dev/null || true
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    fi
    rm -rf "$state"
}

# journal_mark RUN...: a line of the test's own in the journal of the machine
# that RUN (`in_container NAME`, say) runs a command in, sent as systemd
# sends its own, to journald's native socket, which keeps their order; once
# journald has it, the time journald took it at, as short-unix writes it.
# What systemd said before it (a unit's start, however late journald took
# it) comes before it.
journal_mark() {
    local tag="test-mark-$RANDOM$RANDOM"
    "$@" sh -c "echo MESSAGE=$tag | logger --journald"
    wait_until journal_has_mark "$tag" "$@"
    journal_mark_time "$tag" "$@"
}
journal_mark_time() {
    local tag="$1"
    shift
    "$@" journalctl -b -o short-unix --no-hostname MESSAGE="$tag" | awk 'NR == 1 { print $1 }'
}
journal_has_mark() { [[ -n "$(journal_mark_time "$@")" ]]; }
# taken_after TIME: the short-unix lines of standard input that journald
# took after TIME, their times compared as text, digit by digit (the
# seconds have as many digits until 2286; a double would round them)
taken_after() { awk -v after="$1" '($1 "") > (after "")'; }
