#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# Needs root: the tests build network namespace labs.
set -euo pipefail

usage() { echo "usage: $0 [CTEST-OPTION...]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DBUILD_TESTING=ON
"$root/scripts/build.sh" -B "$root/build-sanitize" -DBUILD_TESTING=ON -DSNIFFER_SANITIZE=ON

echo "== tests, static checks and memcheck" >&2
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)" "$@"
echo "== the namespace lab tests again, against the sanitizer build" >&2
ctest --test-dir "$root/build-sanitize" --output-on-failure --parallel "$(nproc)" -L lab "$@"
