#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage from a copy of the
# sources in OUT-DIR (default build-deb/), so that the tree itself stays
# clean, and prints the path of the .deb.
set -euo pipefail

usage() { echo "usage: $0 [OUT-DIR]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }
(($# <= 1)) || { usage; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(mkdir -p "${1:-$root/build-deb}" && cd "${1:-$root/build-deb}" && pwd)"
# shellcheck source=processes.bash
source "$root/scripts/processes.bash"
in_foreground "$root/scripts/install-deps.sh" build-essential debhelper cmake pkgconf libpcap-dev libsystemd-dev systemd
# The build takes the units' directories from systemd's pkg-config file,
# which Debian 12's systemd ships, and 13's systemd-dev (debian/control).
pkg-config --exists systemd || in_foreground "$root/scripts/install-deps.sh" systemd-dev

version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
arch="$(dpkg-architecture -q DEB_HOST_ARCH)"
deb="$out/sniffer_${version}_${arch}.deb"
source="$out/sniffer-$version"
# OUT-DIR inside the tree, under any name, stays out of the copy: the copy
# is made into it
inside=()
case "$out/" in
    "$root/") echo "$0: the output directory cannot be the source tree itself: $out" >&2; exit 2 ;;
    "$root/"*) inside=(--no-wildcards --exclude="./${out#"$root/"}") ;;
esac
rm -rf "$source" "$deb"
mkdir "$source"
tar -C "$root" --exclude='./build*' --exclude=./.git "${inside[@]}" -cf - . | tar -C "$source" -xf -
if ! (cd "$source" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1; then
    tail -n 30 "$out/build.log" >&2
    echo "$0: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
fi
echo "$deb"
