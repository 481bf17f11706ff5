#!/usr/bin/env bash
# Installs the Debian packages that building, the demo and the tests need,
# asking apt only when something is missing. It removes nothing: where the
# install would remove a package, it says why and exits with status 3,
# having changed nothing.
set -euo pipefail

usage() { echo "usage: $0 [PACKAGE[?]...]   (default: what build, demo and tests need; PACKAGE? only where the archive has it)" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

packages=("$@")
if ((${#packages[@]} == 0)); then
    packages=(g++ cmake make pkg-config libpcap-dev libsystemd-dev iproute2 iputils-ping bats socat util-linux libcap2-bin
        clang-format clang-tidy cppcheck valgrind
        build-essential debhelper pkgconf lintian groff-base man-db autopkgtest uidmap
        systemd systemd-container mmdebstrap
        tcpdump netsniff-ng gnuplot-nox bsdextrautils
        docker.io podman netavark busybox-static openssl systemd-journal-remote nftables jq wireguard-tools wireguard-go
        qemu-system-x86 e2fsprogs git
        reprepro gnupg diffoscope-minimal
        docker-cli?)
    # From Debian 13 on, Docker's command is a package of its own, which
    # docker.io only recommends; and autopkgtest's Podman backend will not
    # start without uidmap's newuidmap, which Podman only recommends.
fi

installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
# Whether apt's package lists are known to lack PACKAGE; with no lists at
# all, apt cannot tell, and the package counts as missing until it can.
archive_lacks() {
    compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null && ! apt-cache show "$1" >/dev/null 2>&1
}

missing=()
for package in "${packages[@]}"; do
    name="${package%\?}"
    installed "$name" && continue
    [[ "$package" == *\? ]] && archive_lacks "$name" && continue
    missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0
if [[ "$(id -u)" != 0 ]]; then
    echo "$0: missing packages: ${missing[*]}; install them with: sudo $0 ${missing[*]}" >&2
    exit 1
fi

# systemd-container and systemd-journal-remote must match the systemd that
# runs this machine, and libsystemd-dev the libsystemd0 it has: letting apt
# pick the newest would upgrade systemd itself.
systemd_version="$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)"
libsystemd_version="$(dpkg-query -W -f='${Version}' libsystemd0 2>/dev/null || true)"
for i in "${!missing[@]}"; do
    case "${missing[$i]}" in
        systemd-container | systemd-journal-remote) version="$systemd_version" ;;
        libsystemd-dev) version="$libsystemd_version" ;;
        *) continue ;;
    esac
    [[ -z "$version" ]] || missing[i]="${missing[$i]}=$version"
done

# apt runs in a session of its own, so that a terminal's Ctrl-C reaches this
# script alone. On a Ctrl-C or a SIGTERM, an apt that is only fetching
# (lists, packages) is stopped at once: nothing has changed yet. An apt at
# work with dpkg is let finish, so that no package is left unpacked or
# unconfigured; then the script stops, with nothing started after it.
apt_pid='' apt_stoppable=0 stopped=''
stop() {
    stopped="$1"
    ((apt_stoppable == 0)) || [[ -z "$apt_pid" ]] || kill -TERM -- "-$apt_pid" 2>/dev/null || true
}
trap 'stop 130' INT
trap 'stop 143' TERM
# Suites started side by side may each find a package missing and install
# it: one run of this script at a time (a lock on the script itself, which
# a signal ends the wait for), and apt waits for dpkg's lock where
# something else holds it.
exec 9<"${BASH_SOURCE[0]}"
flock 9 &
while kill -0 "$!" 2>/dev/null; do
    wait "$!" 2>/dev/null || true
    [[ -z "$stopped" ]] || { kill "$!" 2>/dev/null; exit "$stopped"; }
done
wait "$!"

# Installing a service, such as a container engine, must start nothing on
# this machine: while apt runs, a policy tells the maintainer scripts that
# no service may start (unless the machine has a policy of its own).
policy=/usr/sbin/policy-rc.d
if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\n# no service starts while %s installs packages\nexit 101\n' "$0" >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
# Nor may it change what starts at the next boot: the units that the install
# enables (a container engine's daemon and sockets, say) are disabled again
# the way an administrator would (systemctl works on the unit files alone
# where systemd is not running), so that an upgrade keeps them disabled.
# Units that were enabled before are left as they were.
enabled_units() {
    local instance="$1"
    find "/etc/systemd/$instance" -type l \( -path '*.wants/*' -o -path '*.requires/*' \) -printf '%f\n' 2>/dev/null |
        sort -u
}
declare -A enabled_before
for instance in system user; do enabled_before[$instance]="$(enabled_units "$instance")"; done

# PACKAGE? as an apt pattern, which matches nothing where the archive lacks it
for i in "${!missing[@]}"; do
    [[ "${missing[$i]}" != *\? ]] || missing[i]="?exact-name(${missing[i]%\?})"
done
# apt_get STOPPABLE ARG...: apt-get with these arguments, in a session of
# its own, its standard input not the terminal (apt would switch a terminal
# there to raw mode while dpkg runs); its status is apt-get's. Where
# STOPPABLE is 1, a signal ends the script once apt has gone.
apt_get() {
    apt_stoppable="$1"
    shift
    [[ -z "$stopped" ]] || exit "$stopped"
    DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes setsid apt-get -o DPkg::Lock::Timeout=600 "$@" </dev/null &
    apt_pid=$!
    local status=0
    # wait is cut short by a signal's trap: apt is waited for until it ends
    while kill -0 "$apt_pid" 2>/dev/null; do wait "$apt_pid" 2>/dev/null || true; done
    wait "$apt_pid" || status=$?
    apt_pid=''
    ((apt_stoppable == 0)) || [[ -z "$stopped" ]] || exit "$stopped"
    return "$status"
}
# apt's own progress, one line for every tenth of the download and of the
# install, instead of a line for every step of every package. The filter
# ignores a Ctrl-C, so that apt does not lose its pipe.
progress() {
    trap '' INT TERM
    exec awk -F: '
    $1 == "dlstatus" || $1 == "pmstatus" {
        phase = $1 == "dlstatus" ? "downloaded" : "installed"
        step = int($3 / 10) * 10
        if (phase != last_phase || step > last_step) {
            printf "apt: %3d%% %s (%s)\n", step, phase, $4 > "/dev/stderr"
            fflush("/dev/stderr")
            last_phase = phase
            last_step = step
        }
    }'
}

apt_get 1 update -qq
# Nothing is removed, ever: where the install would remove a package (one
# that conflicts with a package asked for, say Docker's own docker-ce with
# docker.io), the script refuses before anything changes, and apt itself
# says what conflicts with what when asked to keep those packages too.
simulation="$(LC_ALL=C apt-get -s -o Debug::NoLocking=1 install --no-install-recommends "${missing[@]}" </dev/null 2>&1)" || {
    printf '%s\n' "$simulation" >&2
    echo "$0: apt cannot install: ${missing[*]}" >&2
    exit 1
}
[[ -z "$stopped" ]] || exit "$stopped"
mapfile -t removed < <(sed -n 's/^Remv \([^ ]*\) .*/\1/p' <<<"$simulation")
if ((${#removed[@]} > 0)); then
    {
        echo "$0: the install would remove ${removed[*]}, installed on this machine: nothing was changed. apt says:"
        LC_ALL=C apt-get -s -o Debug::NoLocking=1 install --no-install-recommends "${missing[@]}" "${removed[@]}" </dev/null 2>&1 |
            sed -n '/^The following packages have unmet dependencies:/,/^E: /{/^E: /d;p}' || true
        echo "$0: scripts/test.sh then runs the tests in a pristine root of this machine's release instead (README.md)"
    } >&2
    exit 3
fi

echo "installing: ${missing[*]}" >&2
# First the download alone, which a signal may stop at any moment, then the
# install from apt's cache, which it lets finish. --no-remove makes apt
# refuse, rather than remove, should anything have changed since the check.
install=(install -y -qq --no-install-recommends --no-remove -o APT::Status-Fd=3 "${missing[@]}")
# Without apt-utils debconf configures each package as it is installed
# rather than beforehand, the same answers either way: its warning that
# says so is silenced (DEBCONF_NOWARNINGS).
apt_get 1 --download-only "${install[@]}" 3> >(progress) >/dev/null
status=0
apt_get 0 "${install[@]}" 3> >(progress) >/dev/null || status=$?

for instance in system user; do
    mapfile -t newly_enabled < <(comm -13 <(echo "${enabled_before[$instance]}") <(enabled_units "$instance"))
    ((${#newly_enabled[@]} == 0)) && continue
    echo "disabling what the install enabled: ${newly_enabled[*]}" >&2
    if command -v systemctl >/dev/null; then
        scope=--system
        [[ "$instance" == user ]] && scope=--global
        systemctl "$scope" --quiet disable "${newly_enabled[@]}"
    else
        # Without systemd (a minimal root, a build container) deb-systemd-helper
        # made the links itself: they are removed as systemctl disable would,
        # and its record of them kept, so that an upgrade finds the units
        # disabled by the administrator and keeps them so.
        for unit in "${newly_enabled[@]}"; do
            find "/etc/systemd/$instance" -type l \( -path "*.wants/$unit" -o -path "*.requires/$unit" \) -delete
        done
    fi
done
((status == 0)) || exit "$status"
if [[ -n "$stopped" ]]; then
    audit="$(dpkg --audit)"
    if [[ -z "$audit" ]]; then
        echo "$0: stopped by a signal once apt had finished its install; dpkg --audit finds nothing amiss" >&2
    else
        printf '%s\n' "$audit" >&2
        echo "$0: stopped by a signal once apt had finished; dpkg --audit finds the above" >&2
    fi
    exit "$stopped"
fi
