#!/usr/bin/env bash
# Installs what is missing, builds, and shows sniffer at work: a private lab
# of network namespaces with the bridge br-c031fbf1a197 and two hosts on it,
# one host pinging the other once a second, sniffer capturing on the bridge
# in the foreground. Ctrl-C ends it and removes the lab.
set -euo pipefail

usage() { echo "usage: $0   (as root; Ctrl-C to stop)" >&2; }
[[ $# -gt 0 ]] && { usage; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=processes.bash
source "$root/scripts/processes.bash"
in_foreground "$root/scripts/install-deps.sh" g++ cmake make pkg-config libpcap-dev iproute2 iputils-ping
"$root/scripts/build.sh" -B "$root/build-demo" -DBUILD_TESTING=OFF -DSNIFFER_BENCH=OFF

# shellcheck source=lab.bash
source "$root/scripts/lab.bash"
trap lab_down EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
lab_up

echo "lab $LAB_PREFIX: h1 $H1_IP pings h2 $H2_IP across $LAB_BRIDGE; Ctrl-C to stop" >&2
on h1 ping -n -q -i 1 "$H2_IP" >/dev/null 2>&1 &
on lab env --default-signal=INT "$root/build-demo/sniffer" || true
