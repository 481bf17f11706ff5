#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# Needs root: the tests build network namespace labs.
set -euo pipefail

usage() { echo "usage: $0 [CTEST-OPTION...]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
