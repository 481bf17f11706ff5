#!/usr/bin/env bats
# The source install under a real systemd: in a pristine Debian machine
# booted in a container, the sources built and installed into /usr/local as
# README.md shows it, the service enabled and started (in a container,
# without udev), then everything removed again with
# scripts/uninstall.sh. The tests run in order, one life of the install.

load helpers
load container

setup_file() {
    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers"
    export ROOT="$BATS_FILE_TMPDIR/root"
    container_make "$ROOT" systemd systemd-sysv cmake g++ make pkg-config libpcap-dev libsystemd-dev || return 1
    mkdir "$ROOT/root/src"
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$ROOT/root/src" -xf -
    container_boot src "$ROOT" || { container_remove src; return 1; }
}

teardown_file() { container_remove src; }

setup() { :; }
teardown() { :; }

# in_sources COMMAND-LINE: run in the container, in the sources
in_sources() { in_container src sh -c "cd /root/src && $1"; }

UNITS=(sniffer.service systemd-journald@sniffer.service systemd-journald@sniffer.socket systemd-journald-varlink@sniffer.socket)
active_states() { in_container src systemctl show --property=ActiveState --value "${UNITS[@]}" | grep .; }

# What an install may leave behind: the paths under /usr/local and
# /etc/systemd, and the namespace's journal directories.
paths() { in_container src find /usr/local /etc/systemd | sort; }
journal_dirs() { in_container src find /var/log/journal /run/log/journal -maxdepth 1 -name '*.sniffer'; }

# the service runs, and waits for the bridge, which this machine lacks
waiting() { [[ "$(in_container src systemctl show --property=StatusText --value sniffer.service)" == "Waiting for $LAB_BRIDGE to appear" ]]; }

@test "installed from source and enabled: the service runs and waits for the bridge, its journal namespace's journald too" {
    paths >"$BATS_FILE_TMPDIR/paths-before"
    in_sources 'cmake -S . -B build-install -DBUILD_TESTING=OFF && cmake --build build-install && cmake --install build-install' >/dev/null
    in_container src systemctl enable --now sniffer.service
    wait_until waiting
    [[ "$(in_container src systemctl show --property=ActiveState --value systemd-journald@sniffer.service)" == active ]]
    [[ -n "$(journal_dirs)" ]]
}

@test "uninstall.sh stops the service and its namespace's journald and sockets, and removes what the install made; the reports stay" {
    run -0 --separate-stderr in_sources scripts/uninstall.sh
    # systemd has nothing to reload: no unit it knows changed on disk
    [[ "$stderr" != *daemon-reload* ]] || { echo "$stderr" >&2; return 1; }
    diff -u <(printf 'inactive\n%.0s' "${UNITS[@]}") <(active_states)
    diff -u <(echo not-found) <(in_container src systemctl show --property=LoadState --value sniffer.service)
    run ! in_container src pgrep -f '^(/usr)?/lib/systemd/systemd-journald sniffer$'
    diff -u "$BATS_FILE_TMPDIR/paths-before" <(paths)
    [[ -n "$(journal_dirs)" ]]
}

@test "uninstall.sh --purge also removes the namespace's journal files; nothing of sniffer is left" {
    in_sources 'scripts/uninstall.sh --purge' >/dev/null
    diff -u /dev/null <(journal_dirs)
    # /run is a file system of its own
    diff -u /dev/null <(in_container src find / /run -xdev -path /root/src -prune -o -name '*sniffer*' -print)
}

# install_again: the install made anew, from the tree built for the first test
install_again() {
    in_sources 'cmake -S . -B build-install -DBUILD_TESTING=OFF && cmake --build build-install && cmake --install build-install' >/dev/null
}
MANIFEST=/root/src/build-install/install_manifest.txt

@test "uninstall.sh refuses records that are not the install's own, names what it refused, and changes nothing" {
    local record setup
    install_again
    in_container src cp "$MANIFEST" /root/manifest.orig
    in_container src sh -c 'echo kept >/root/victim'
    paths >"$BATS_TEST_TMPDIR/installed"
    # what is done to the records | what the refusal names
    while IFS='|' read -r setup record; do
        in_container src sh -c "rm -f $MANIFEST && cp /root/manifest.orig $MANIFEST && $setup"
        run -1 --separate-stderr in_sources scripts/uninstall.sh
        [[ "$stderr" == *refused*"$record"* ]] || { echo "after '$setup': $stderr" >&2; return 1; }
        in_container src test -f /root/victim
        diff -u "$BATS_TEST_TMPDIR/installed" <(paths)
    done <<EOF_CASES
printf '\nvictim\n' >>$MANIFEST|victim
printf '\n/root/victim\n' >>$MANIFEST|/root/victim
printf '\n/usr/local/../../root/victim\n' >>$MANIFEST|/usr/local/../../root/victim
chown nobody $MANIFEST|$MANIFEST
chmod 666 $MANIFEST|$MANIFEST
ln -sf /root/manifest.orig $MANIFEST|$MANIFEST
EOF_CASES
    in_container src sh -c "rm -f $MANIFEST && mv /root/manifest.orig $MANIFEST && rm /root/victim"
}

@test "uninstall.sh leaves a recorded directory that became a link or a mount point alone, with a word, and does the rest: the units forgotten, --purge done" {
    local doc=/usr/local/share/doc/sniffer
    install_again
    in_container src systemctl daemon-reload
    in_container src systemctl start sniffer.service
    wait_until waiting
    in_container src sh -c "mv $doc/bench /root/bench-moved && ln -s /root/bench-moved $doc/bench &&
        mount -t tmpfs over $doc/doc"
    run -0 --separate-stderr in_sources 'scripts/uninstall.sh --purge'
    [[ "$stderr" == *"left alone: $doc/bench: a symbolic link now"* && "$stderr" == *"left alone: $doc/doc: a mount point now"* ]] ||
        { echo "$stderr" >&2; return 1; }
    # what the links led to is not touched
    in_container src test -s /root/bench-moved/results/flood.png
    # systemd was told: the units are gone from it
    diff -u <(echo not-found) <(in_container src systemctl show --property=LoadState --value sniffer.service)
    diff -u /dev/null <(journal_dirs)
    in_container src sh -c "umount $doc/doc && rm -r /root/bench-moved $doc"
    diff -u /dev/null <(in_container src find / /run -xdev -path /root/src -prune -o -name '*sniffer*' -print)
}

# links_into DIR: the links under /etc/systemd that lead into DIR
links_into() { in_container src find /etc/systemd -type l -lname "$1/*"; }

@test "uninstall.sh under a prefix that holds glob characters: the enabled unit's links are found as they are, and removed" {
    local prefix='/opt/s[n]i*f?er'
    # /opt as a new machine has it: empty
    diff -u /dev/null <(in_container src find /opt -mindepth 1)
    in_sources "cmake -S . -B build-glob -DCMAKE_INSTALL_PREFIX='$prefix' -DBUILD_TESTING=OFF && cmake --build build-glob && cmake --install build-glob" >/dev/null
    in_container src systemctl enable "$prefix/lib/systemd/system/sniffer.service"
    [[ -n "$(links_into /opt)" ]]
    in_sources 'scripts/uninstall.sh build-glob' >/dev/null
    diff -u /dev/null <(links_into /opt)
    diff -u /dev/null <(in_container src find /opt -mindepth 1)
    in_sources 'rm -r build-glob'
}
