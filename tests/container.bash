# shellcheck shell=bash
# A pristine Debian machine of the test's own, booted under a real systemd:
# a minimal root made with mmdebstrap from this machine's apt sources, booted
# with systemd-nspawn in a network namespace of its own. Source this file,
# then:
#   container_make ROOT PACKAGE...  make a root with these packages in ROOT
#   container_boot ROOT             boot it and wait for systemd to be up
#   in_container CMD...             run CMD in the container, as its root
#   container_remove                power it off and remove its root and
#                                   cgroups; safe to repeat
#
# The host's PID 1 need not be systemd: nspawn is given a cgroup of its own
# (--keep-unit) and registers with no machine manager (--register=no).

CONTAINER_DEADLINE_SECONDS=120

container_make() {
    local root="$1" source file sources=() aptopts=()
    shift
    . /etc/os-release
    for source in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -s "$source" ]] && sources+=("$source")
    done
    for file in /etc/apt/apt.conf.d/*; do
        [[ -f "$file" ]] && grep -q Acquire "$file" && aptopts+=(--aptopt="$file")
    done
    CONTAINER_ROOT="$root"
    local packages
    packages="$(IFS=,; echo "$*")"
    if ! mmdebstrap --quiet --variant=minbase --include="$packages" "${aptopts[@]}" \
        "$VERSION_CODENAME" "$root" "${sources[@]}" >"$root.log" 2>&1; then
        tail -n 20 "$root.log" >&2
        echo "container: mmdebstrap could not make the root" >&2
        return 1
    fi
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
    local root="$1" cgroup
    CONTAINER_ROOT="$root"
    CONTAINER_NAME="sniffer-test-$$-$RANDOM"
    CONTAINER_LOG="$root.boot.log"
    mapfile -t CONTAINER_CGROUPS < <(container_hierarchies | sed "s|\$|/$CONTAINER_NAME|")
    mkdir "${CONTAINER_CGROUPS[@]}" || return 1
    (
        for cgroup in "${CONTAINER_CGROUPS[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
        exec systemd-nspawn --quiet --boot --private-network --register=no --keep-unit \
            --console=passive --machine="$CONTAINER_NAME" --directory="$root"
    ) </dev/null >"$CONTAINER_LOG" 2>&1 3>&- &
    CONTAINER_NSPAWN=$!

    local end=$((SECONDS + CONTAINER_DEADLINE_SECONDS)) state=
    CONTAINER_LEADER=
    while ((SECONDS < end)) && kill -0 "$CONTAINER_NSPAWN" 2>/dev/null; do
        CONTAINER_LEADER="$(pgrep -P "$CONTAINER_NSPAWN" || true)"
        if [[ -n "$CONTAINER_LEADER" ]]; then
            state="$(in_container timeout 5 systemctl is-system-running --wait 2>/dev/null || true)"
            [[ "$state" == running || "$state" == degraded ]] && return 0
        fi
        sleep 0.2
    done
    echo "container: systemd-nspawn could not boot $root (system state '$state'):" >&2
    tail -n 20 "$CONTAINER_LOG" >&2
    return 1
}

# --root and --wd: nspawn may have entered its root with chroot rather than
# pivot_root, so the mount namespace alone does not lead there
in_container() { nsenter --target "$CONTAINER_LEADER" --all --root --wd "$@"; }

container_remove() {
    local end cgroup
    if [[ -n "${CONTAINER_NSPAWN:-}" ]] && kill -0 "$CONTAINER_NSPAWN" 2>/dev/null; then
        # SIGRTMIN+4 asks systemd to power off
        [[ -z "${CONTAINER_LEADER:-}" ]] || kill -s RTMIN+4 "$CONTAINER_LEADER" 2>/dev/null || true
        end=$((SECONDS + 30))
        while kill -0 "$CONTAINER_NSPAWN" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
        kill -KILL "$CONTAINER_NSPAWN" 2>/dev/null || true
        wait "$CONTAINER_NSPAWN" 2>/dev/null || true
    fi
    CONTAINER_NSPAWN=
    for cgroup in "${CONTAINER_CGROUPS[@]}"; do
        [[ -d "$cgroup" ]] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    CONTAINER_CGROUPS=()
    if [[ -n "${CONTAINER_ROOT:-}" ]]; then
        rm -rf --one-file-system "$CONTAINER_ROOT" "$CONTAINER_ROOT.log" "$CONTAINER_ROOT.boot.log"
    fi
    CONTAINER_ROOT=
}
