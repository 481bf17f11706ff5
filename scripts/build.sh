#!/usr/bin/env bash
# Configures and builds sniffer and its test helpers into build/.
set -euo pipefail

usage() { echo "usage: $0 [CMAKE-OPTION...]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
cmake -S "$root" -B "$root/build" -DSNIFFER_WERROR="$werror" "$@" >/dev/null
cmake --build "$root/build" --parallel
