#!/usr/bin/env bats
# scripts/test.sh stopped part-way, as a terminal's Ctrl-C stops it (SIGINT
# to its whole process group) or a SIGTERM to the script alone: at each
# point the run ends within a few seconds, and leaves nothing behind. Each
# run is narrowed with CTest options, from a copy of the sources built once
# for all, with a TMPDIR of its own; each point is found in the run's own
# output.

bats_require_minimum_version 1.5.0

# How long the run may take to end once signalled; the slowest step is the
# removal of a half-made release root, 11 s at most measured on 2 busy cores,
# but for a package install, which apt is let finish (END_SECONDS=180 there).
END_SECONDS=30

# In a release root every test is skipped: it is the same script as on the
# host's half, which stops the release run too. The skip is each test's
# (setup): Debian 12's bats (1.8.2) fails a setup_file that skips.
setup_file() {
    [[ -z "${SNIFFER_IN_RELEASE_ROOT:-}" ]] || return 0
    export SOURCES="$BATS_FILE_TMPDIR/sources"
    mkdir "$SOURCES"
    tar -C "$BATS_TEST_DIRNAME/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$SOURCES" -xf -
    # both builds once, so that the runs below find them done
    "$SOURCES/scripts/build.sh" -DBUILD_TESTING=ON >/dev/null &&
        "$SOURCES/scripts/build.sh" -B "$SOURCES/build-sanitize" -DBUILD_TESTING=ON -DSNIFFER_SANITIZE=ON >/dev/null
}

setup() {
    [[ -z "${SNIFFER_IN_RELEASE_ROOT:-}" ]] ||
        skip "the same script as on the host's half, which stops the release run too"
}

# shellcheck source=../scripts/processes.bash
source "$BATS_TEST_DIRNAME/../scripts/processes.bash"
# shellcheck source=../scripts/debian-root.bash
source "$BATS_TEST_DIRNAME/../scripts/debian-root.bash"

# running PID COMMAND: one of the processes below PID is COMMAND; each
# process of that name is followed up through its parents, which is quick
# enough to catch one that lives a second
running() {
    local pid rest ppid
    for pid in $(pgrep -x "$2"); do
        while ((pid > 1)); do
            [[ "$pid" != "$1" ]] || return 0
            read -r rest 2>/dev/null <"/proc/$pid/stat" || break
            read -r _ ppid _ <<<"${rest##*) }"
            pid="$ppid"
        done
    done
    return 1
}

# stop_run PID: the run that failed to reach its point asked to end, and
# ended, with every process of its session
stop_run() {
    local end=$((SECONDS + END_SECONDS))
    kill -TERM "$1" 2>/dev/null || true
    while kill -0 "$1" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL -- "-$1" 2>/dev/null || true
}

# interrupt_at SIGNAL PATTERN [TEST.SH-OPTION...]: scripts/test.sh (or
# TEST_SH) with the options, signalled once a line of its output matches
# PATTERN (an ERE) and, with WAIT_FOR=COMMAND, one of its processes is COMMAND:
# SIGINT goes to its process group, SIGTERM to the script alone. Then it
# must end within END_SECONDS, and nothing of the run may be left: no
# process, network namespace, cgroup, mount, release root or temporary file.
interrupt_at() {
    # a short TMPDIR: the VM's sockets are made in it, deep down
    local signal="$1" pattern="$2" log="$BATS_TEST_TMPDIR/log" tmp="$BATS_TEST_TMPDIR/t"
    shift 2
    mkdir "$tmp"
    # a session of its own, as a terminal's job has a process group
    TMPDIR="$tmp" setsid env --default-signal=INT "${TEST_SH:-$SOURCES/scripts/test.sh}" "$@" >"$log" 2>&1 3>&- &
    local run=$! end=$((SECONDS + ${POINT_SECONDS:-900}))
    until grep -qE "$pattern" "$log" && { [[ -z "${WAIT_FOR:-}" ]] || running "$run" "$WAIT_FOR"; }; do
        kill -0 "$run" 2>/dev/null && ((SECONDS < end)) || {
            tail -n 30 "$log" >&2
            echo "the run did not reach /$pattern/${WAIT_FOR:+ with $WAIT_FOR running}" >&2
            stop_run "$run"
            return 1
        }
        sleep 0.05
    done
    # what the run has made by now
    local processes netns=() cgroups release_root lines pid
    processes="$(descendants "$run")"
    for pid in $(cut -d' ' -f1 <<<"$processes"); do
        netns+=("$(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null || true)")
    done
    mapfile -t netns < <(printf '%s\n' "${netns[@]}" | sort -u | grep -vx -e '' -e "$(stat -L -c %i /proc/self/ns/net)" || true)
    cgroups="$(for pid in $(cut -d' ' -f1 <<<"$processes"); do cut -d: -f3 "/proc/$pid/cgroup" 2>/dev/null | cut -d/ -f2; done |
        sort -u | grep -vxF -e '' -f <(cut -d: -f3 /proc/$$/cgroup | cut -d/ -f2) || true)"
    release_root="$(sed -n 's/^== a pristine [a-z]* root: //p' "$log")"
    lines="$(wc -l <"$log")"
    local start=$SECONDS
    if [[ "$signal" == INT ]]; then kill -INT -- "-$run"; else kill -TERM "$run"; fi
    while kill -0 "$run" 2>/dev/null && ((SECONDS < start + 120)); do sleep 0.1; done
    local took=$((SECONDS - start)) left=()
    kill -0 "$run" 2>/dev/null && left+=("the run itself")
    # what is left, each in a word
    while read -r pid time; do
        [[ "$(descendants "$pid" | head -n 1)" != "$pid $time" ]] || left+=("process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline"))")
    done <<<"$processes"
    local inode
    for inode in "${netns[@]}"; do
        find /run/netns -maxdepth 1 -type f -inum "$inode" 2>/dev/null | grep -q . && left+=("network namespace $inode")
    done
    for name in $cgroups; do
        compgen -G "/sys/fs/cgroup/*/$name" >/dev/null || compgen -G "/sys/fs/cgroup/$name" >/dev/null && left+=("cgroup $name")
    done
    grep -qF " $tmp/" /proc/self/mounts && left+=("mounts in TMPDIR: $(grep -F " $tmp/" /proc/self/mounts | cut -d' ' -f2 | tr '\n' ' ')")
    [[ -z "$(ls -A "$tmp")" ]] || left+=("in TMPDIR: $(ls -A "$tmp" | tr '\n' ' ')")
    if [[ -n "$release_root" ]]; then
        grep -qF " $release_root" /proc/self/mounts && left+=("mounts in the release root")
        [[ ! -e "$release_root" ]] || left+=("the release root $release_root")
        [[ ! -e "$release_root.log" ]] || left+=("its log")
    fi
    # after the signal, no build or test started
    tail -n +"$((lines + 1))" "$log" | grep -E '^== (both builds done|tests|the namespace)|Start +[0-9]+:' && left+=("a build or test after the signal")
    echo "# $signal at /$pattern/: ended after $took s; left: ${left[*]:-nothing}" >&3
    # what went on regardless (its session's processes), ended here
    kill -KILL -- "-$run" 2>/dev/null || true
    if ((${#left[@]} > 0 || took > END_SECONDS)); then
        tail -n 20 "$log" >&2
        return 1
    fi
}

# host_root: a pristine root of this machine's release, made once, with the
# sources in /root/sniffer and nothing yet of what the tests need, in which
# the script $HOST_TEST_SH runs scripts/test.sh as on a new machine
host_root() {
    HOST_ROOT="$BATS_FILE_TMPDIR/host" HOST_TEST_SH="$BATS_FILE_TMPDIR/host-test.sh"
    [[ ! -e "$HOST_TEST_SH" ]] || return 0
    debian_root "$HOST_ROOT" "$(debian_own_suite)" --variant=minbase || return 1
    rm -f "$HOST_ROOT.log"
    mkdir "$HOST_ROOT/root/sniffer"
    tar -C "$SOURCES" --exclude='./build*' -cf - . | tar -C "$HOST_ROOT/root/sniffer" -xf -
    cp /etc/resolv.conf "$HOST_ROOT/etc/resolv.conf"
    # its /proc and /dev in a mount namespace of its own, which goes with
    # its last process; the same process all along, test.sh in the end
    cat >"$HOST_TEST_SH" <<EOF
#!/bin/sh
exec unshare --mount --propagation private sh -c 'mount -t proc proc "\$0/proc" && mount --rbind /dev "\$0/dev" &&
    exec env TMPDIR=/tmp chroot "\$0" /root/sniffer/scripts/test.sh "\$@"' '$HOST_ROOT' "\$@"
EOF
    chmod +x "$HOST_TEST_SH"
}

# host_root_whole: dpkg finds nothing amiss in the host's root, and no
# process runs in it
host_root_whole() {
    diff -u /dev/null <(chroot "$HOST_ROOT" dpkg --audit)
    local pid
    for pid in /proc/[0-9]*; do
        [[ "$(readlink "$pid/root" 2>/dev/null)" != "$HOST_ROOT" ]] || { echo "left in the root: ${pid#/proc/}" >&2; return 1; }
    done
}

# the package install, stopped while dpkg works, was let finish first
install_finished() { grep -q 'stopped by a signal once apt had finished its install; dpkg --audit finds nothing amiss' "$BATS_TEST_TMPDIR/log"; }

# the signal, where the run is, and what of it must be running then
@test "the release root being made" {
    POINT_SECONDS=300 WAIT_FOR=mmdebstrap interrupt_at TERM '^== a pristine trixie root' --release trixie -R '^certificate$'
}

@test "the package install in the release root" {
    # dpkg unpacking a package (apt runs dpkg while it fetches too, to
    # tell the architecture); apt is let finish, a minute or two
    END_SECONDS=180 POINT_SECONDS=900 WAIT_FOR=dpkg-deb interrupt_at INT '^installing: ' --release trixie -R '^certificate$'
    install_finished
}

@test "this machine's own package install, while apt fetches" {
    host_root
    TEST_SH="$HOST_TEST_SH" WAIT_FOR=http interrupt_at INT '^installing: ' -R '^certificate$'
    host_root_whole
}

@test "this machine's own package install, while dpkg works" {
    host_root
    # an install that dpkg works on is let finish, all of what the tests
    # need: two such points only, for their time, INT in the release root
    # and TERM here
    END_SECONDS=180 TEST_SH="$HOST_TEST_SH" WAIT_FOR=dpkg-deb interrupt_at TERM '^installing: ' -R '^certificate$'
    install_finished
    host_root_whole
}


@test "a lab suite" {
    WAIT_FOR=sniffer interrupt_at INT 'Start +[0-9]+: capture' -R '^capture$'
}

@test "the root an engine suite is made from" {
    WAIT_FOR=dpkg interrupt_at TERM 'Start +[0-9]+: engine-base' -R '^engine-(base|docker)$'
}

@test "an engine suite" {
    WAIT_FOR=dockerd interrupt_at INT 'Start +[0-9]+: engine-docker' -R '^engine-(base|docker)$'
}

@test "the VM's boot" {
    WAIT_FOR=qemu-system-x86 interrupt_at TERM 'vm: boot$' -R '^vm$'
}

@test "a build" {
    # both builds made anew (the last point: it leaves them half done), so
    # that the compiler is still at work when the signal comes, however
    # long the look at what the run has made takes on a busy machine
    rm -r "$SOURCES/build" "$SOURCES/build-sanitize"
    WAIT_FOR=cc1plus interrupt_at INT 'Building CXX object' -R '^certificate$'
}
