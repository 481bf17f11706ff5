#!/usr/bin/env bash
# Removes a source install (cmake --install BUILD-TREE) again, as the
# package's remove does: stops and disables sniffer.service, stops the
# journald of its journal namespace and that journald's two sockets, removes
# the files that BUILD-TREE/install_manifest.txt lists and, once empty, the
# directories that the install made (BUILD-TREE/install_directories.txt),
# and has systemd forget the units. The namespace's journal files, the
# reports, stay; --purge removes them too, as the package's purge does.
#
# The build tree may belong to a user, and this runs as root: it removes
# only what the install itself recorded. Both lists must be as root's
# install wrote them (regular files, root's, writable by root alone), and
# each path in them absolute, plain (no . or .. in it) and inside the
# install's prefix or one of its own directories (BUILD-TREE/CMakeCache.txt);
# anything else is refused, and named, before anything is changed. A path
# whose directory has since become a link that leads outside, and a
# recorded directory that has become a link or a mount point, is left
# alone, with a word, and the rest goes on.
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
directories="$tree/install_directories.txt"

# root_written FILE: FILE is a regular file of root's that nobody else may write
root_written() { [[ -f "$1" && ! -L "$1" && "$(stat -c %u "$1")" == 0 ]] && (((8#$(stat -c %a "$1") & 8#022) == 0)); }
for record in "$manifest" "$directories"; do
    [[ ! -e "$record" ]] || root_written "$record" ||
        { echo "$0: refused: $record is not as root's install wrote it (a link, another's, or writable by others)" >&2; exit 1; }
done
# the prefix and the install's own directories, each as it is and as it resolves
cache="$tree/CMakeCache.txt"
[[ -f "$cache" ]] || { echo "$0: no $cache: the install's prefix is unknown" >&2; exit 1; }
roots=()
while IFS= read -r dir; do
    [[ "$dir" == /* ]] && roots+=("${dir%/}" "$(realpath -m -- "$dir")")
done < <(sed -n -E 's/^(CMAKE_INSTALL_PREFIX|SNIFFER_[A-Z_]+_DIR):PATH=//p' "$cache")
((${#roots[@]} > 0)) || { echo "$0: $cache names no install prefix" >&2; exit 1; }
# inside_roots PATH: PATH is below one of the roots
inside_roots() {
    local r
    for r in "${roots[@]}"; do [[ "$1" == "$r"/* ]] && return 0; done
    return 1
}
# above_roots PATH: PATH is one of the roots or above one (the install
# makes what is missing of the prefix too; only an empty one is removed)
above_roots() {
    local r
    for r in "${roots[@]}"; do [[ "$r" == "$1" || "$r" == "$1"/* ]] && return 0; done
    return 1
}
plain_absolute() { [[ "$1" == /* && ! "$1" =~ (^|/)\.\.?(/|$) && "$1" != *//* ]]; }
refused=()
while IFS= read -r path || [[ -n "$path" ]]; do
    [[ -z "$path" ]] || { plain_absolute "$path" && inside_roots "$path"; } || refused+=("$path")
done <"$manifest"
if [[ -f "$directories" ]]; then
    while IFS= read -r path || [[ -n "$path" ]]; do
        [[ -z "$path" ]] || { plain_absolute "$path" && { inside_roots "$path" || above_roots "$path"; }; } ||
            refused+=("$path")
    done <"$directories"
fi
if ((${#refused[@]} > 0)); then
    echo "$0: refused: the install's records list paths that are not plain absolute paths inside its prefix ${roots[0]} or its own directories; nothing was removed:" >&2
    printf '  %s\n' "${refused[@]}" >&2
    exit 1
fi
systemd_runs=0
[[ -d /run/systemd/system ]] && systemd_runs=1

# The unit, while its unit file is still in place, and where it is the
# unit that systemd knows by that name: stopped and disabled. Then the
# namespace's units, after the service, as systemd orders them.
stopped_one=0
unit=sniffer.service
unit_file="$(grep "/${unit//./\\.}\$" "$manifest" || true)"
if [[ -n "$unit_file" && -e "$unit_file" ]]; then
    if ((systemd_runs)) && [[ "$(systemctl show --property=FragmentPath --value "$unit")" == "$unit_file" ]]; then
        systemctl stop "$unit"
        # a failed unit would stay listed failed, its file gone
        systemctl reset-failed "$unit" 2>/dev/null || true
        stopped_one=1
    fi
    # the links that lead to the unit file, its path matched as it is (find's
    # -lname would take a [, * or ? in the prefix for a pattern); grep reads
    # the whole list, so find never meets a closed pipe
    if find /etc/systemd/system -type l -printf '%l\0' 2>/dev/null | grep -zxF -- "$unit_file" >/dev/null; then
        systemctl disable --quiet "$unit"
    fi
fi
if ((stopped_one)); then
    namespace_units=(systemd-journald@sniffer.service systemd-journald@sniffer.socket systemd-journald-varlink@sniffer.socket)
    systemctl stop "${namespace_units[@]}"
    systemctl reset-failed "${namespace_units[@]}" 2>/dev/null || true
fi

while IFS= read -r file || [[ -n "$file" ]]; do
    [[ -z "$file" ]] && continue
    # where its directory leads now
    # its directory as it resolves now: a root, or below one
    if ! inside_roots "$(realpath -m -- "$(dirname -- "$file")")/"; then
        echo "$0: left alone: $file: its directory leads outside the install now" >&2
    elif [[ -d "$file" && ! -L "$file" ]]; then
        echo "$0: left alone: $file: a directory now" >&2
    else
        rm -fv -- "$file"
    fi
done <"$manifest"
# a directory after those below it
if [[ -f "$directories" ]]; then
    while IFS= read -r dir; do
        if [[ -z "$dir" || ! -e "$dir" ]]; then
            continue
        elif [[ -L "$dir" ]]; then
            echo "$0: left alone: $dir: a symbolic link now" >&2
        elif mountpoint -q -- "$dir"; then
            echo "$0: left alone: $dir: a mount point now" >&2
        elif [[ -d "$dir" && -z "$(ls -A -- "$dir")" ]]; then
            rmdir -v -- "$dir" || echo "$0: left alone: $dir: it could not be removed" >&2
        fi
    done < <(sort -r "$directories")
fi
((systemd_runs == 0)) || systemctl daemon-reload

if ((purge)); then
    rm -rfv /var/log/journal/*.sniffer /run/log/journal/*.sniffer /run/systemd/journal.sniffer
fi
