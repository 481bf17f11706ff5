#!/usr/bin/env bash
# Installs the Debian packages that building, the demo and the tests need,
# asking apt only when something is missing.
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
# Suites started side by side may each find a package missing and install
# it: one run of this script at a time (a lock on the script itself), and
# apt waits for dpkg's lock where something else holds it.
exec 9<"${BASH_SOURCE[0]}"
flock 9
echo "installing: ${missing[*]}" >&2
apt-get update -qq
# apt's own progress, one line for every tenth of the download and of the
# install, instead of a line for every step of every package. Its standard
# input is not the terminal: apt would switch a terminal there to raw mode
# while dpkg runs, and these lines would end in a bare line feed. Without
# apt-utils debconf configures each package as it is installed rather than
# beforehand, the same answers either way: its warning that says so is
# silenced. While dpkg runs, apt holds a Ctrl-C back until it is done;
# the filter of its lines ignores it, so that apt does not lose its pipe.
DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes \
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 -o APT::Status-Fd=3 \
    "${missing[@]}" </dev/null 3>&1 >/dev/null | (trap '' INT TERM; exec awk -F: '
    $1 == "dlstatus" || $1 == "pmstatus" {
        phase = $1 == "dlstatus" ? "downloaded" : "installed"
        step = int($3 / 10) * 10
        if (phase != last_phase || step > last_step) {
            printf "apt: %3d%% %s (%s)\n", step, phase, $4 > "/dev/stderr"
            fflush("/dev/stderr")
            last_phase = phase
            last_step = step
        }
    }')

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
