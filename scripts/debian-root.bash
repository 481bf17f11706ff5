# shellcheck shell=bash
# Pristine Debian roots from this machine's apt sources, for the test
# machines (tests/container.bash) and for a test run on another release
# (scripts/test.sh --release). Source this file, then:
#   debian_root ROOT SUITE [MMDEBSTRAP-OPTION...]
#       make a root of SUITE (this machine's release, or another one such
#       as trixie or bookworm) in ROOT with mmdebstrap; its log goes to
#       ROOT.log, and only its last lines are shown if it fails
#   debian_suite_known SUITE
#       whether SUITE is one of the releases the project is tested on
#   debian_own_suite
#       this machine's release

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

debian_root() {
    local root="$1" suite="$2" sources status=0
    shift 2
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
        exec mmdebstrap --quiet "${DEBIAN_APT_OPTIONS[@]}" "$@" "$suite" "$root" "${DEBIAN_SOURCES[@]}"
    ) >"$root.log" 2>&1 || status=$?
    rm -rf "$sources"
    if ((status != 0)); then
        tail -n 20 "$root.log" >&2
        echo "debian-root: mmdebstrap could not make the $suite root $root" >&2
        return 1
    fi
}
