#!/usr/bin/env bash
# Removes a source install (cmake --install BUILD-TREE) again, as the
# package's remove does: stops and disables sniffer.service and
# sniffer-poll.service, stops sniffer-no-udev.target, the journald of its
# journal namespace and that journald's two sockets, removes
# the files that BUILD-TREE/install_manifest.txt lists and, once empty, the
# directories that the install made (BUILD-TREE/install_directories.txt),
# and has systemd forget the units. The namespace's journal files, the
# reports, stay; --purge removes them too, as the package's purge does.
set -euo pipefail

usage() { echo "usage: $0 [--purge] [BUILD-TREE]   (default build-install; as root)" >&2; }
[[ "${1:-}" == "-h" || "${1:-}" == "--help" ]] && { usage; exit 0; }
purge=0
if [[ "${1:-}" == --purge ]]; then
    purge=1
    shift
fi
(($# <= 1)) || { usage; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="${1:-$root/build-install}"
manifest="$tree/install_manifest.txt"
[[ -f "$manifest" ]] || { echo "$0: no $manifest: nothing was installed from $tree" >&2; exit 1; }
[[ "$(id -u)" == 0 ]] || { echo "$0: removing the install needs root: sudo $0 $*" >&2; exit 1; }
systemd_runs=0
[[ -d /run/systemd/system ]] && systemd_runs=1

# Each unit, while its unit file is still in place, and where it is the
# unit that systemd knows by that name: stopped and disabled (the target is
# never enabled: the generator pulls it in). Then the namespace's units,
# after the services, as systemd orders them.
stopped_one=0
for unit in sniffer.service sniffer-poll.service sniffer-no-udev.target; do
    unit_file="$(grep "/${unit//./\\.}\$" "$manifest" || true)"
    [[ -n "$unit_file" && -e "$unit_file" ]] || continue
    if ((systemd_runs)) && [[ "$(systemctl show --property=FragmentPath --value "$unit")" == "$unit_file" ]]; then
        systemctl stop "$unit"
        stopped_one=1
    fi
    [[ -z "$(find /etc/systemd/system -lname "$unit_file" 2>/dev/null)" ]] || systemctl disable --quiet "$unit"
done
if ((stopped_one)); then
    systemctl stop systemd-journald@sniffer.service systemd-journald@sniffer.socket systemd-journald-varlink@sniffer.socket
fi

while IFS= read -r file || [[ -n "$file" ]]; do
    [[ -z "$file" ]] || rm -fv -- "$file"
done <"$manifest"
# a directory after those below it
if [[ -f "$tree/install_directories.txt" ]]; then
    sort -r "$tree/install_directories.txt" | while IFS= read -r dir; do
        [[ -z "$dir" || ! -d "$dir" || -n "$(ls -A "$dir")" ]] || rmdir -v -- "$dir"
    done
fi
((systemd_runs == 0)) || systemctl daemon-reload

if ((purge)); then
    rm -rfv /var/log/journal/*.sniffer /run/log/journal/*.sniffer /run/systemd/journal.sniffer
fi
