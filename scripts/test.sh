#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest, on
# this machine's Debian release; with --release SUITE, the same run inside a
# pristine minimal root of that release (bookworm, Debian 12, or trixie,
# Debian 13) made from this machine's apt sources, on a copy of the sources;
# with --arm64, the arm64 machine suite alone (tests/arm64.bats), on each
# release SUITE given, or on both. Needs root: the tests build network
# namespace labs.
set -euo pipefail

usage() { echo "usage: $0 [--release SUITE] [CTEST-OPTION...] | --arm64 [SUITE...]   (SUITE: bookworm or trixie)" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The run itself goes on in namespaces of its own: a PID namespace, whose
# first process ending ends every other process in it (the containers', the
# VM's, mmdebstrap's, apt's), and a mount namespace, whose mounts (the
# roots' file systems, the network namespaces' files) go with its last
# process. Its temporary files are made in a directory of its own (TMPDIR),
# and the cgroups of its containers and engines have names of its own
# (SNIFFER_CGROUP_TAG, tests/container.bash).
# A Ctrl-C or a SIGTERM ends the run at once, whatever it is doing: what is
# left outside is removed here, at exit. Only a package install (this
# machine's, or the release root's) is waited for while dpkg is at work:
# scripts/install-deps.sh lets apt finish then, and stops.
# shellcheck disable=SC2317 # the functions run from the EXIT trap
if [[ "${SNIFFER_TEST_CONTAINED:-}" != 1 ]]; then
    INSTALL_PID='' RUN_PID='' RUN_TMP='' RELEASE_ROOT='' made_netns_dir=0
    [[ -e /run/netns ]] || made_netns_dir=1
    trap end_run EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    # shellcheck source=processes.bash
    source "$root/scripts/processes.bash"

    # the run's package installs (scripts/install-deps.sh, on this machine
    # or in the release root), told to stop and waited for: each stops an
    # apt that only fetches, and lets one at work with dpkg finish
    stop_installs() {
        local pid args installs=()
        while read -r pid _; do
            # bash, running the script (its name is not the command's)
            mapfile -d '' -t args 2>/dev/null <"/proc/$pid/cmdline" || continue
            [[ "${args[1]:-}" != */install-deps.sh ]] || installs+=("$pid")
        done < <(descendants $$)
        ((${#installs[@]} > 0)) || return 0
        kill -TERM "${installs[@]}" 2>/dev/null || true
        # (gone, or a zombie that its parent has yet to reap)
        for pid in "${installs[@]}"; do
            while [[ -e "/proc/$pid" ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; do sleep 0.2; done
        done
    }

    end_run() {
        local status=$? pids=() pid end dirs init
        trap '' INT TERM
        # each step is tried, whatever the one before met (a /proc or /dev
        # gone from under a run whose root was removed, say)
        set +e
        # the installs are told too (a SIGTERM reached this script alone)
        stop_installs
        [[ -z "$INSTALL_PID" ]] || wait "$INSTALL_PID" 2>/dev/null || true
        if [[ -n "$RUN_PID" ]] && kill -0 "$RUN_PID" 2>/dev/null; then
            mapfile -t pids < <(descendants "$RUN_PID" | cut -d' ' -f1)
            # the namespace's first process (unshare's child), and so all
            read -r init 2>/dev/null <"/proc/$RUN_PID/task/$RUN_PID/children" || init="$RUN_PID"
            # and unshare, which then kills it (--kill-child), where that
            # child could not be read
            kill -KILL "$init" "$RUN_PID" 2>/dev/null || true
            wait "$RUN_PID" 2>/dev/null || true
            # and until the last of them has gone
            end=$((SECONDS + 10))
            for pid in "${pids[@]}"; do
                while [[ -e "/proc/$pid" ]] && ((SECONDS < end)); do sleep 0.1; done
            done
        fi
        # the cgroups of the run's containers and engines, by their names
        end=$((SECONDS + 10))
        while [[ -n "$RUN_TMP" ]] &&
            dirs="$(find /sys/fs/cgroup/ /sys/fs/cgroup/*/ -maxdepth 1 -type d -name "$SNIFFER_CGROUP_TAG*")" &&
            [[ -n "$dirs" ]]; do
            # shellcheck disable=SC2086 # one path a line
            find $dirs -depth -type d -exec rmdir {} + 2>/dev/null || true
            ((SECONDS < end)) || { echo "$0: cgroups left behind: $dirs" >&2; status=1; break; }
            sleep 0.1
        done
        [[ -z "$RUN_TMP" ]] || rm -rf --one-file-system "$RUN_TMP"
        if [[ -n "$RELEASE_ROOT" ]]; then
            if mountpoint -q "$RELEASE_ROOT" || grep -qF " $RELEASE_ROOT/" /proc/self/mounts; then
                echo "$0: mounts left under $RELEASE_ROOT, not removed" >&2
                status=1
            else
                rm -rf --one-file-system "$RELEASE_ROOT" "$RELEASE_ROOT.log"
            fi
        fi
        # `ip netns` makes /run/netns the first time it makes a namespace;
        # where this run made it, it goes again
        ((made_netns_dir == 0)) || [[ ! -d /run/netns ]] || mountpoint -q /run/netns || rmdir /run/netns 2>/dev/null || true
        exit "$status"
    }

    # install_deps [PACKAGE...]: scripts/install-deps.sh, in the background
    # so that a signal reaches this script at once (with this script's
    # standard input and SIGINT's default action, as in the foreground)
    install_deps() {
        local status=0
        env --default-signal=INT "$root/scripts/install-deps.sh" "$@" <&0 &
        INSTALL_PID=$!
        wait "$INSTALL_PID" || status=$?
        INSTALL_PID=''
        return "$status"
    }

    # in_release_root SUITE: the run goes on in a pristine root of SUITE,
    # made with mmdebstrap, which needs git for the sources' history
    in_release_root() {
        release=(--release "$1")
        install_deps mmdebstrap git
        RELEASE_ROOT="$(mktemp -d "/var/tmp/sniffer-test-$1.XXXXXX")"
    }

    release=()
    if [[ "${1:-}" == --arm64 ]]; then
        # shellcheck source=debian-root.bash
        source "$root/scripts/debian-root.bash"
        for suite in "${@:2}"; do
            debian_suite_known "$suite" || { echo "$0: unknown release '$suite' (known: ${DEBIAN_SUITES[*]})" >&2; exit 2; }
        done
        install_deps bats socat mmdebstrap arch-test qemu-user-static qemu-system-arm e2fsprogs git gnupg reprepro dpkg-dev busybox-static
    elif [[ "${1:-}" == --release ]]; then
        # shellcheck source=debian-root.bash
        source "$root/scripts/debian-root.bash"
        suite="${2:-}"
        [[ -n "$suite" ]] || { usage; exit 2; }
        debian_suite_known "$suite" || { echo "$0: unknown release '$suite' (known: ${DEBIAN_SUITES[*]})" >&2; exit 2; }
        [[ "$(id -u)" == 0 ]] || { echo "$0: a run in a root of its own needs root: sudo $0 $*" >&2; exit 1; }
        shift 2
        in_release_root "$suite"
    else
        # Where installing what the tests need would remove packages of this
        # machine's (install-deps.sh refuses, with status 3: Docker's own
        # docker-ce, say, conflicts with docker.io), the whole run goes on in
        # a pristine root of this machine's release, as --release runs it,
        # and this machine keeps its packages.
        status=0
        install_deps || status=$?
        if ((status == 3)) && [[ -z "${SNIFFER_IN_RELEASE_ROOT:-}" ]]; then
            # shellcheck source=debian-root.bash
            source "$root/scripts/debian-root.bash"
            suite="$(debian_own_suite)"
            echo "== this machine keeps its packages: every suite runs in a pristine $suite root instead" >&2
            in_release_root "$suite"
        elif ((status != 0)); then
            exit "$status"
        else
            echo "== what the tests need is installed ($SECONDS s since the start)" >&2
        fi
    fi
    # a short name: a VM's sockets are made in it, deep down
    RUN_TMP="$(mktemp -d "${TMPDIR:-/tmp}/sniffer.XXXXXX")"
    # what the names of the cgroups that the run makes begin with; a run in
    # a release root takes its caller's, any other run one of its own
    [[ -n "${SNIFFER_IN_RELEASE_ROOT:-}" && -n "${SNIFFER_CGROUP_TAG:-}" ]] || SNIFFER_CGROUP_TAG="${RUN_TMP##*/}-"
    export SNIFFER_CGROUP_TAG
    # in the background too
    SNIFFER_TEST_CONTAINED=1 SNIFFER_TEST_SECONDS="$SECONDS" TMPDIR="$RUN_TMP" RELEASE_ROOT="$RELEASE_ROOT" \
        env --default-signal=INT \
        unshare --pid --fork --kill-child --mount --mount-proc --propagation private bash "$root/scripts/test.sh" "${release[@]}" "$@" <&0 &
    RUN_PID=$!
    wait "$RUN_PID"
    exit
fi
unset SNIFFER_TEST_CONTAINED
# the times this part tells count from the start of the whole run
SECONDS="${SNIFFER_TEST_SECONDS:-0}"
unset SNIFFER_TEST_SECONDS

# release_root SUITE [CTEST-OPTION...]: this script, with the options, in a
# pristine root of SUITE in RELEASE_ROOT: the root is made (ROOT.log holds
# mmdebstrap's log), the sources copied in (the working tree as it is, with
# its git history, without build trees), the kernel's file systems mounted
# and a /run and /tmp of its own; the run's status is the inner run's.
release_root() {
    local suite="$1" status=0
    shift
    echo "== a pristine $suite root: $RELEASE_ROOT" >&2
    debian_root "$RELEASE_ROOT" "$suite" --variant=minbase || return 1
    rm -f "$RELEASE_ROOT.log"
    echo "== the root is made ($SECONDS s since the start)" >&2
    local sources="$RELEASE_ROOT/root/sniffer"
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        git clone --quiet --no-checkout "$root" "$sources"
    else
        mkdir -p "$sources"
    fi
    tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$sources" -xf -
    cp /etc/resolv.conf "$RELEASE_ROOT/etc/resolv.conf"
    mount --bind "$RELEASE_ROOT" "$RELEASE_ROOT" &&
        mount -t proc proc "$RELEASE_ROOT/proc" &&
        mount --rbind /sys "$RELEASE_ROOT/sys" &&
        mount --rbind /dev "$RELEASE_ROOT/dev" &&
        mount -t tmpfs tmpfs "$RELEASE_ROOT/run" && mount -t tmpfs tmpfs "$RELEASE_ROOT/tmp" ||
        { echo "$0: could not mount the $suite root's file systems" >&2; return 1; }
    echo "== scripts/test.sh${*:+ $*} in the $suite root" >&2
    # The root is made the root of a mount namespace of its own (pivot_root),
    # not a chroot's: a command that a container engine runs in a container
    # (podman exec) enters the root of the namespace, which in a chroot is
    # still this machine's, and sees none of the container's mounts.
    unshare --mount --propagation private /bin/sh -c \
        'cd "$1" && pivot_root . mnt && umount --lazy /mnt && shift && exec chroot . "$@"' sh "$RELEASE_ROOT" \
        /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        TERM="${TERM:-dumb}" LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        SNIFFER_IN_RELEASE_ROOT=1 SNIFFER_CGROUP_TAG="$SNIFFER_CGROUP_TAG" ${CI:+CI="$CI"} /bin/bash -c 'cd /root/sniffer && exec scripts/test.sh "$@"' test.sh "$@" || status=$?
    # (the run there checks that its tests left no network namespace)
    return "$status"
}

# The first process of the run's PID namespace: it ends on a signal, and
# with it every other one.
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ "${1:-}" == --release ]]; then
    # shellcheck source=debian-root.bash
    source "$root/scripts/debian-root.bash"
    shift
    suite="$1"
    shift
    release_root "$suite" "$@"
    exit
fi

# The arm64 machine on each release asked for, one after the other: the
# package and the repository come from scripts/release.sh, no build here.
arm64_machines() {
    local suite status=0
    (($# > 0)) || set -- "${DEBIAN_SUITES[@]}"
    # each step of the suite, as it goes (bats shows a test once it ended)
    export SNIFFER_PROGRESS="$TMPDIR/progress.log"
    : >"$SNIFFER_PROGRESS"
    tail -n +1 -F --pid=$$ "$SNIFFER_PROGRESS" >&2 2>/dev/null &
    for suite; do
        echo "== the arm64 machine on $suite ($SECONDS s since the start)" >&2
        MACHINE_SUITE="$suite" bats --timing "$root/tests/arm64.bats" || status=1
    done
    echo "== the arm64 machines done ($SECONDS s since the start)" >&2
    return "$status"
}

# The tests' network namespaces are named in a /run/netns of the run's own,
# which goes with its mount namespace: the host's would keep the name of
# every namespace that a run ended by a signal had made, as an empty file.
mkdir -p /run/netns
mount -t tmpfs -o mode=0755,size=1m sniffer-netns /run/netns
# netns_left: fails, naming them, where the tests left namespaces behind
netns_left() {
    local left
    left="$(ls -A /run/netns)"
    [[ -n "$left" ]] || return 0
    echo "$0: the tests left network namespaces behind: ${left//$'\n'/ }" >&2
    return 1
}

if [[ "${1:-}" == --arm64 ]]; then
    # shellcheck source=debian-root.bash
    source "$root/scripts/debian-root.bash"
    shift
    status=0
    arm64_machines "$@" || status=1
    netns_left || status=1
    exit "$status"
fi

"$root/scripts/build.sh" -DBUILD_TESTING=ON
"$root/scripts/build.sh" -B "$root/build-sanitize" -DBUILD_TESTING=ON -DSNIFFER_SANITIZE=ON
echo "== both builds done ($SECONDS s since the start)" >&2

# The long suites (the virtual machine's) tell each step in this file as they
# go, and it is shown here as it grows: CTest shows a suite's output only
# once the suite has ended.
export SNIFFER_PROGRESS="$root/build/Testing/progress.log"
mkdir -p "$root/build/Testing"
: >"$SNIFFER_PROGRESS"
tail -n +1 -F --pid=$$ "$SNIFFER_PROGRESS" >&2 2>/dev/null &

# Most suites spend their time waiting (for libpcap's delivery, a boot, a
# quiet window), not computing: at least four run at once, so that on two
# cores the others do not queue behind the machine suite.
jobs="$(nproc)"
((jobs >= 4)) || jobs=4
echo "== tests, static checks and memcheck" >&2
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" "$@"
echo "== the namespace lab tests again, against the sanitizer build" >&2
ctest --test-dir "$root/build-sanitize" --output-on-failure --parallel "$jobs" -L lab "$@"
netns_left
