#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest, on
# this machine's Debian release; with --release SUITE, the same run inside a
# pristine minimal root of that release (bookworm, Debian 12, or trixie,
# Debian 13) made from this machine's apt sources, on a copy of the sources.
# Needs root: the tests build network namespace labs.
set -euo pipefail

usage() { echo "usage: $0 [--release SUITE] [CTEST-OPTION...]   (SUITE: bookworm or trixie)" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# release_root SUITE [CTEST-OPTION...]: this script, with the options, in a
# pristine root of SUITE: the root is made (ROOT.log holds mmdebstrap's
# log), the sources copied in (the working tree as it is, with its git
# history, without build trees), the kernel's file systems mounted and a
# /run and /tmp of its own; the run's status is the inner run's. Whatever
# happens, what the run left is ended and removed at exit: its processes,
# its network namespaces, every mount and the root.
release_root() {
    local suite="$1" status=0
    shift
    RELEASE_ROOT="$(mktemp -d "/var/tmp/sniffer-test-$suite.XXXXXX")"
    trap remove_release_root EXIT
    echo "== a pristine $suite root: $RELEASE_ROOT" >&2
    debian_root "$RELEASE_ROOT" "$suite" --variant=minbase || return 1
    rm -f "$RELEASE_ROOT.log"
    local sources="$RELEASE_ROOT/root/sniffer"
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        git clone --quiet --no-checkout "$root" "$sources"
    else
        mkdir -p "$sources"
    fi
    tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$sources" -xf -
    cp /etc/resolv.conf "$RELEASE_ROOT/etc/resolv.conf"
    mount --bind "$RELEASE_ROOT" "$RELEASE_ROOT" && mount --make-private "$RELEASE_ROOT" &&
        mount -t proc proc "$RELEASE_ROOT/proc" &&
        mount --rbind /sys "$RELEASE_ROOT/sys" && mount --make-rslave "$RELEASE_ROOT/sys" &&
        mount --rbind /dev "$RELEASE_ROOT/dev" && mount --make-rslave "$RELEASE_ROOT/dev" &&
        mount -t tmpfs tmpfs "$RELEASE_ROOT/run" && mount -t tmpfs tmpfs "$RELEASE_ROOT/tmp" ||
        { echo "$0: could not mount the $suite root's file systems" >&2; return 1; }
    echo "== scripts/test.sh $* in the $suite root" >&2
    chroot "$RELEASE_ROOT" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        TERM="${TERM:-dumb}" LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        ${CI:+CI="$CI"} /bin/bash -c 'cd /root/sniffer && exec scripts/test.sh "$@"' test.sh "$@" || status=$?
    # the run's own network namespaces, in the root's /run
    local left
    left="$(chroot "$RELEASE_ROOT" ip netns list 2>/dev/null | cut -d' ' -f1 | tr '\n' ' ')"
    if [[ -n "$left" ]]; then
        echo "$0: the $suite run left network namespaces behind: $left" >&2
        ((status != 0)) || status=1
    fi
    return "$status"
}

# in_release_root: the processes whose root is the release root or a
# directory in it (a container booted there)
in_release_root() {
    local proc dir
    for proc in /proc/[0-9]*; do
        dir="$(readlink "$proc/root" 2>/dev/null)" || continue
        [[ "$dir" == "$RELEASE_ROOT" || "$dir" == "$RELEASE_ROOT"/* ]] && echo "${proc#/proc/}"
    done
    return 0
}

remove_release_root() {
    local pids end=$((SECONDS + 10))
    # what a failed test left running there (a daemon, a container), which
    # would keep its mounts busy
    while pids="$(in_release_root)" && [[ -n "$pids" ]] && ((SECONDS < end)); do
        # shellcheck disable=SC2086 # one id a word
        kill -KILL $pids 2>/dev/null || true
        sleep 0.2
    done
    if [[ -d "$RELEASE_ROOT/run/netns" ]]; then
        chroot "$RELEASE_ROOT" ip -all netns delete 2>/dev/null || true
    fi
    umount -R "$RELEASE_ROOT" 2>/dev/null || true
    if mountpoint -q "$RELEASE_ROOT" || grep -qF " $RELEASE_ROOT/" /proc/self/mounts; then
        echo "$0: mounts left under $RELEASE_ROOT, not removed" >&2
        return 1
    fi
    rm -rf --one-file-system "$RELEASE_ROOT" "$RELEASE_ROOT.log"
}

if [[ "${1:-}" == --release ]]; then
    # shellcheck source=debian-root.bash
    source "$root/scripts/debian-root.bash"
    suite="${2:-}"
    [[ -n "$suite" ]] || { usage; exit 2; }
    debian_suite_known "$suite" || { echo "$0: unknown release '$suite' (known: ${DEBIAN_SUITES[*]})" >&2; exit 2; }
    [[ "$(id -u)" == 0 ]] || { echo "$0: a run in a root of its own needs root: sudo $0 $*" >&2; exit 1; }
    shift 2
    "$root/scripts/install-deps.sh" mmdebstrap git
    release_root "$suite" "$@"
    exit
fi

# `ip netns` mounts a file system of its own on /run/netns the first time it
# makes a namespace, and leaves it there: where this run made it, it goes
# again at the end, once no namespace is left in it.
remove_netns_mount() {
    [[ -d /run/netns && -z "$(ls -A /run/netns)" ]] || return 0
    ! mountpoint -q /run/netns || umount /run/netns
    rmdir /run/netns
}
[[ -e /run/netns ]] || trap remove_netns_mount EXIT

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DBUILD_TESTING=ON
"$root/scripts/build.sh" -B "$root/build-sanitize" -DBUILD_TESTING=ON -DSNIFFER_SANITIZE=ON

echo "== tests, static checks and memcheck" >&2
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)" "$@"
echo "== the namespace lab tests again, against the sanitizer build" >&2
ctest --test-dir "$root/build-sanitize" --output-on-failure --parallel "$(nproc)" -L lab "$@"
