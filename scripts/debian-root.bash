# shellcheck shell=bash
# Pristine Debian roots from this machine's apt sources, for the test
# machines (tests/container.bash) and for a test run on another release
# (scripts/test.sh --release). Source this file, then:
#   debian_root ROOT SUITE [MMDEBSTRAP-OPTION...]
#       make a root of SUITE (this machine's release, or another one such
#       as trixie or bookworm) in ROOT with mmdebstrap; its log goes to
#       ROOT.log, and only its last lines are shown if it fails; with
#       --architectures=ARCH, ARCH first, a root of another architecture,
#       its programs run through qemu-user-static (binfmt_run)
#   debian_suite_known SUITE
#       whether SUITE is one of the releases the project is tested on
#   debian_own_suite
#       this machine's release
#   binfmt_run ARCH CMD...
#       CMD, where ARCH's programs run through qemu-user-static

# The Debian releases that the project is tested on.
DEBIAN_SUITES=(bookworm trixie)

debian_suite_known() {
    local suite
    for suite in "${DEBIAN_SUITES[@]}"; do [[ "$1" == "$suite" ]] && return 0; done
    return 1
}

debian_own_suite() { (. /etc/os-release && echo "${VERSION_CODENAME:?no release codename in /etc/os-release}"); }

# debian_sources DIR SUITE: this machine's apt sources, with its release's
# names (bookworm, bookworm-updates, bookworm-security) changed into
# SUITE's, written to DIR; their paths in DEBIAN_SOURCES.
debian_sources() {
    local dir="$1" suite="$2" own source i=0
    own="$(debian_own_suite)" || return 1
    DEBIAN_SOURCES=()
    for source in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -s "$source" ]] || continue
        i=$((i + 1))
        sed -E "s/\\b$own(-[a-z]+)?\\b/$suite\\1/g" "$source" >"$dir/$i.${source##*.}"
        DEBIAN_SOURCES+=("$dir/$i.${source##*.}")
    done
    ((${#DEBIAN_SOURCES[@]} > 0)) || { echo "debian-root: no apt sources on this machine" >&2; return 1; }
}

# debian_apt_options [DIR]: the machine's archive access settings (a proxy,
# a mirror's date checks) from DIR (default /etc/apt/apt.conf.d), as
# mmdebstrap options in DEBIAN_APT_OPTIONS. Only files that set Acquire
# options and run nothing: a hook of the machine's (appstream's
# APT::Update::Post-Invoke-Success, say) needs tools that a new root lacks,
# and fails there.
debian_apt_options() {
    local file
    DEBIAN_APT_OPTIONS=()
    for file in "${1:-/etc/apt/apt.conf.d}"/*; do
        [[ -f "$file" ]] && grep -q 'Acquire' "$file" && ! grep -q 'Invoke' "$file" &&
            DEBIAN_APT_OPTIONS+=(--aptopt="$file")
    done
    return 0
}

# binfmt_run ARCH CMD...: CMD, as root, where this machine runs the programs
# of the Debian architecture ARCH through qemu-user-static: in user, mount
# and PID namespaces of its own, with the binfmt_misc of that user namespace
# (Linux 6.7 and later give each one its own), where the emulator is
# registered; nothing is registered or mounted on the host, and it all goes
# with CMD. The emulator is opened at registration (the F flag), so that it
# runs inside a chroot too. The user namespace maps every ID to itself, so
# that the files CMD makes keep their owners.
binfmt_run() {
    local arch="$1" qemu interpreter format magic mask offset pid
    shift
    case "$arch" in
        arm64) qemu=aarch64 ;;
        *) echo "debian-root: no emulator known for the architecture $arch" >&2; return 1 ;;
    esac
    format="/usr/share/binfmts/qemu-$qemu"
    interpreter="$(command -v "qemu-$qemu-static")" && [[ -r "$format" ]] ||
        { echo "debian-root: qemu-user-static is missing, which runs $arch's programs: scripts/install-deps.sh installs it" >&2; return 1; }
    magic="$(sed -n 's/^magic //p' "$format")" mask="$(sed -n 's/^mask //p' "$format")"
    offset="$(sed -n 's/^offset //p' "$format")"
    # the inner shell waits for the ID maps that this one writes, then
    # becomes root of the namespace, with its capabilities there, by exec
    unshare --user sh -c 'until [ "$(id -u)" = 0 ]; do sleep 0.02; done
        exec unshare --mount --pid --fork --mount-proc --propagation=private sh -c '"'"'
            mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
            printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register || exit 1
            shift
            exec "$@"'"'"' sh "$@"' sh ":qemu-$qemu:M:$offset:$magic:$mask:$interpreter:F" "$@" &
    pid=$!
    until [[ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" != "$(readlink /proc/self/ns/user)" ]]; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    echo '0 0 4294967295' >"/proc/$pid/uid_map" && echo '0 0 4294967295' >"/proc/$pid/gid_map" ||
        { kill -KILL "$pid" 2>/dev/null; wait "$pid"; echo "debian-root: could not map the user namespace's IDs" >&2; return 1; }
    wait "$pid"
}

debian_root() {
    local root="$1" suite="$2" sources status=0 option arch="" run=()
    shift 2
    # a root whose first architecture is not this machine's runs its
    # packages' scripts under emulation
    for option; do [[ "$option" != --architectures=* ]] || arch="${option#--architectures=}"; done
    arch="${arch%%,*}"
    [[ -z "$arch" || "$arch" == "$(dpkg --print-architecture)" ]] || run=(binfmt_run "$arch")
    sources="$(mktemp -d "${TMPDIR:-/tmp}/debian-root-sources.XXXXXX")"
    if ! debian_sources "$sources" "$suite"; then
        rm -rf "$sources"
        return 1
    fi
    debian_apt_options /etc/apt/apt.conf.d
    # mmdebstrap gets the standard descriptors alone: its apt hooks write to
    # a pipe of its through /bin/sh (`cat >&N`), and dash takes N up to 9
    # only. Descriptors that the caller left open push that pipe up (bats
    # leaves 4 and 10 open to a test's commands: 11 with mmdebstrap 1.5),
    # and its download fails with "Bad fd number".
    (
        for fd in /proc/"$BASHPID"/fd/*; do
            fd="${fd##*/}"
            if ((fd > 2)); then eval "exec $fd>&-"; fi
        done
        "${run[@]}" mmdebstrap --quiet "${DEBIAN_APT_OPTIONS[@]}" "$@" "$suite" "$root" "${DEBIAN_SOURCES[@]}"
    ) >"$root.log" 2>&1 || status=$?
    rm -rf "$sources"
    if ((status != 0)); then
        tail -n 20 "$root.log" >&2
        echo "debian-root: mmdebstrap could not make the $suite root $root" >&2
        return 1
    fi
}
