#!/usr/bin/env bats
# The package tested as installed, the Debian way: autopkgtest runs the
# package's own tests (debian/tests/control) on the .deb, in a testbed booted
# under its own systemd: a Podman container (autopkgtest-virt-podman --init)
# of a pristine root of this machine's release, with a network namespace of
# its own. Podman runs in namespaces of the test's own (tests/container.bash),
# and so does autopkgtest, which drives it: their storage, the testbed and
# autopkgtest's files are on the engine's tmpfs, and go with it.

load helpers
load container

TESTBED=sniffer-testbed

# The packages that the tests depend on, from their control file, but the
# package itself.
test_depends() {
    sed -n 's/^Depends://p' "$TESTS_DIR/../debian/tests/control" | tr ',' '\n' |
        awk '{ print $1 }' | grep -v -x -e sniffer -e @ | sort -u
}

setup_file() {
    local root="$BATS_FILE_TMPDIR/testbed" bin=/run/engine/bin top
    # podman exec enters the root of the mount namespace: in a chroot (a
    # root that is not its namespace's own) that is another one, where none
    # of the testbed's mounts is seen, and autopkgtest never sees it boot
    top="$(nsenter --mount=/proc/self/ns/mnt -- stat -c %d:%i /)" ||
        { echo "could not tell whether this root is its mount namespace's" >&2; return 1; }
    if [[ "$(stat -c %d:%i /)" != "$top" ]]; then
        export AUTOPKGTEST_SKIP="this root is a chroot, where podman exec sees none of a container's mounts"
        return 0
    fi
    DEB="$(package_under_test "$BATS_FILE_TMPDIR/packages")"
    # The testbed has no network to fetch anything from: what the tests and
    # the package depend on is in its root, and what autopkgtest itself
    # needs there (apt-ftparchive for the package's archive, dpkg-dev for
    # the source tree).
    # shellcheck disable=SC2046 # one package a word
    container_make "$root" systemd-sysv apt-utils dpkg-dev $(test_depends) $(package_depends "$DEB") || return 1
    engine_up podman || return 1
    export DEB LAB_PREFIX LAB_NS ENGINE ENGINE_INIT ENGINE_UNSHARE ENGINE_CGROUP ENGINE_LOG
    tar -C "$root" -cf - . | engine import --change='CMD ["/sbin/init"]' - "$TESTBED" >/dev/null || return 1
    rm -rf --one-file-system "$root"
    # autopkgtest-virt-podman runs the podman of PATH: this one keeps to the
    # engine's own directories
    in_engine sh -c 'mkdir -p "$1" && cat >"$1/podman" && chmod 755 "$1/podman"' sh "$bin" <<EOF_PODMAN
#!/bin/sh
exec /usr/bin/podman ${PODMAN_OPTIONS[*]} "\$@"
EOF_PODMAN
    # the sources as the package's source tree (without build trees), and
    # the package, where autopkgtest sees them
    in_engine mkdir /tmp/sources /tmp/packages
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | in_engine tar -C /tmp/sources -xf -
    in_engine sh -c 'cat >"$1"' sh "/tmp/packages/$(basename "$DEB")" <"$DEB"
}

teardown_file() { engine_down; }

# no lab: the tests make their own inside the testbed
setup() { :; }
teardown() { :; }

@test "autopkgtest on the package in a container booted under systemd: every test passes" {
    local status=0 expected
    [[ -z "${AUTOPKGTEST_SKIP:-}" ]] || skip "$AUTOPKGTEST_SKIP"
    # The testbed's cgroups go under the engine's parent; its limits are no
    # higher than this sandbox allows. Its root may do what the tests ask
    # of root on a machine (network namespaces, links, mounts), in a
    # network namespace with no way out.
    in_engine env PATH="/run/engine/bin:$PATH" autopkgtest --output-dir=/tmp/autopkgtest --timeout-test=300 \
        "/tmp/packages/$(basename "$DEB")" /tmp/sources/ -- \
        podman --init "$TESTBED" --network=none --cgroup-parent="/$ENGINE_CGROUP" \
        --ulimit=nofile=1024:1024 --ulimit=nproc=1024:1024 --cap-add=all \
        >"$BATS_TEST_TMPDIR/autopkgtest.log" 2>&1 || status=$?
    # its summary, one line a test
    in_engine cat /tmp/autopkgtest/summary | sed 's/^/# /' >&3 || true
    expected="$(sed -n 's/^Tests://p' "$TESTS_DIR/../debian/tests/control" | tr ',' ' ' | xargs printf '%s PASS\n')"
    if ((status != 0)) || [[ "$(in_engine awk '{ print $1, $2 }' /tmp/autopkgtest/summary)" != "$expected" ]]; then
        echo "autopkgtest ended with status $status; its log:" >&2
        cat "$BATS_TEST_TMPDIR/autopkgtest.log" >&2
        return 1
    fi
}
