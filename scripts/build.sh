#!/usr/bin/env bash
# Configures and builds sniffer and its test helpers, into build/ unless
# another tree is named with -B DIR. The tests need what
# scripts/install-deps.sh installs.
set -euo pipefail

usage() { echo "usage: $0 [-B DIR] [CMAKE-OPTION...]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="$root/build"
if [[ "${1:-}" == "-B" ]]; then
    tree="${2:?$(usage)}"
    shift 2
fi
werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
# the tests are built unless an option given says otherwise, also in a tree
# configured without them before
cmake -S "$root" -B "$tree" -DSNIFFER_WERROR="$werror" -DBUILD_TESTING=ON "$@" >/dev/null
cmake --build "$tree" --parallel
