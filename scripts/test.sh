#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# Needs root: the tests build network namespace labs.
set -euo pipefail

usage() { echo "usage: $0 [CTEST-OPTION...]" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# `ip netns` mounts a file system of its own on /run/netns the first time it
# makes a namespace, and leaves it there: where this run made it, it goes
# again at the end, once no namespace is left in it.
remove_netns_mount() {
    [[ -d /run/netns && -z "$(ls -A /run/netns)" ]] || return 0
    ! mountpoint -q /run/netns || umount /run/netns
    rmdir /run/netns
}
[[ -e /run/netns ]] || trap remove_netns_mount EXIT

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DBUILD_TESTING=ON
"$root/scripts/build.sh" -B "$root/build-sanitize" -DBUILD_TESTING=ON -DSNIFFER_SANITIZE=ON

# The long suites (the virtual machine's) tell each step in this file as they
# go, and it is shown here as it grows: CTest shows a suite's output only
# once the suite has ended.
export SNIFFER_PROGRESS="$root/build/Testing/progress.log"
mkdir -p "$root/build/Testing"
: >"$SNIFFER_PROGRESS"
tail -n +1 -F --pid=$$ "$SNIFFER_PROGRESS" >&2 2>/dev/null &

echo "== tests, static checks and memcheck" >&2
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)" "$@"
echo "== the namespace lab tests again, against the sanitizer build" >&2
ctest --test-dir "$root/build-sanitize" --output-on-failure --parallel "$(nproc)" -L lab "$@"
