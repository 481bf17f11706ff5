#!/usr/bin/env bash
# Builds the Debian package in BUILD-DIR (default build-deb/), installing
# to /usr, and prints the path of the .deb.
set -euo pipefail

usage() { echo "usage: $0 [BUILD-DIR]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }
(($# <= 1)) || { usage; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="${1:-$root/build-deb}"
"$root/scripts/install-deps.sh" g++ cmake make pkg-config libpcap-dev dpkg-dev
"$root/scripts/build.sh" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DSNIFFER_BENCH=OFF >/dev/null
(cd "$tree" && cpack -G DEB >/dev/null)
ls "$tree"/sniffer_*.deb
