#!/usr/bin/env bats
# scripts/install-deps.sh in a pristine Debian root without systemd, as a
# minimal root or a debian:bookworm build container has it, fetching from
# this machine's apt sources: the install succeeds, the unit it enabled is
# disabled for good, a user without root is told what to type, and an
# install that would remove a package is refused.

bats_require_minimum_version 1.5.0

TESTS_DIR="$(cd "$(dirname "$BATS_TEST_FILENAME")" && pwd)"
load container

# a package that enables a unit, man-db.timer, as it installs
PACKAGE=man-db
UNIT=man-db.timer
SCRIPT=/opt/sniffer-test/install-deps.sh

setup_file() {
    export ROOT="$BATS_FILE_TMPDIR/root"
    container_make "$ROOT" apt || return 1
    install -D -t "$ROOT/$(dirname "$SCRIPT")" "$TESTS_DIR/../scripts/install-deps.sh"
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
}

teardown_file() { rm -rf --one-file-system "$ROOT"; }

# in_root CMD...: CMD in the root, with a /proc of its own
in_root() { unshare --mount --pid --fork --mount-proc="$ROOT/proc" env -u TMPDIR chroot "$ROOT" "$@"; }

# deb-systemd-helper ARG..., as the package's maintainer scripts call it
deb_systemd_helper() { in_root env DPKG_MAINTSCRIPT_PACKAGE="$PACKAGE" deb-systemd-helper "$@"; }

links_to_unit() { find "$ROOT/etc/systemd" -name "$UNIT"; }

@test "as a user without root: the missing packages, and the command that installs them" {
    run -1 --separate-stderr in_root setpriv --reuid=65534 --regid=65534 --clear-groups "$SCRIPT" "$PACKAGE"
    [[ "$stderr" == "$SCRIPT: missing packages: $PACKAGE; install them with: sudo $SCRIPT $PACKAGE" ]]
}

@test "without systemctl: the install succeeds, and the unit it enabled stays disabled when the package is configured again, as on an upgrade" {
    [[ ! -e "$ROOT/usr/bin/systemctl" && ! -e "$ROOT/bin/systemctl" ]]
    run -0 --separate-stderr in_root "$SCRIPT" "$PACKAGE"
    [[ "$stderr" == *"disabling what the install enabled: $UNIT"* ]]
    diff -u /dev/null <(links_to_unit)
    # deb-systemd-helper keeps its record: it knows the unit and that the
    # administrator disabled it, so that the package's next configure
    # leaves it disabled: a reinstall configures it as an upgrade does
    deb_systemd_helper debian-installed "$UNIT"
    run -1 deb_systemd_helper --quiet was-enabled "$UNIT"
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$PACKAGE" >/dev/null
    diff -u /dev/null <(links_to_unit)
}

@test "systemd-journal-remote comes at the version of the systemd installed, which apt leaves as it was" {
    # a systemd older than the archive's newest, where the archive has two
    local older
    in_root apt-get update -qq
    older="$(in_root apt-cache madison systemd | awk '{ print $3 }' | tail -n 1)"
    [[ "$older" != "$(in_root apt-cache madison systemd | awk '{ print $3 }' | head -n 1)" ]] ||
        skip "the archive has one version of systemd"
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --allow-downgrades \
        "systemd=$older" "libsystemd0=$older" "libsystemd-shared=$older" "libudev1=$older" >/dev/null
    run -0 --separate-stderr in_root "$SCRIPT" systemd-journal-remote
    diff -u <(printf '%s\n' "libsystemd0 $older" "systemd $older" "systemd-journal-remote $older") \
        <(in_root dpkg-query -W -f='${Package} ${Version}\n' libsystemd0 systemd systemd-journal-remote)
}

@test "where the install would remove Docker's own packages: refused, the conflicts named, nothing changed" {
    "$TESTS_DIR/docker-stand-ins" "$ROOT/tmp/stand-ins"
    in_root sh -c 'apt-get install -y -qq /tmp/stand-ins/*.deb' >/dev/null
    local before
    before="$(in_root dpkg -l)"
    run -3 --separate-stderr in_root "$SCRIPT" docker.io podman
    [[ "$stderr" == *"would remove docker-ce containerd.io docker-ce-cli, installed on this machine: nothing was changed"* ]]
    [[ "$stderr" == *" docker-ce : Conflicts: docker.io"* && "$stderr" == *" docker-ce-cli : Conflicts: docker.io"* ]]
    [[ "$stderr" == *" containerd.io : Conflicts: containerd"*"Conflicts: runc"* ]]
    diff -u <(echo "$before") <(in_root dpkg -l)
    in_root dpkg --purge docker-ce docker-ce-cli containerd.io >/dev/null
}
