#!/usr/bin/env bats
# The install and the Debian package: built from the sources into a scratch
# tree, inspected and unpacked into a scratch root; the machine's own /usr is
# never touched.

load helpers

setup_file() {
    export PACKAGE_TREE="$BATS_FILE_TMPDIR/tree"
    DEB="$("$TESTS_DIR/../scripts/package.sh" "$PACKAGE_TREE")"
    export DEB
}

unpack() {
    UNPACKED="$BATS_TEST_TMPDIR/root"
    dpkg-deb -x "$DEB" "$UNPACKED"
}

@test "the package holds the binary, the manual page and the unit" {
    diff -u - <(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $6 }' | sort) <<'EOF_FILES'
./usr/bin/sniffer
./usr/lib/systemd/system/sniffer.service
./usr/share/man/man8/sniffer.8.gz
EOF_FILES
    [[ "$(dpkg-deb -f "$DEB" Package)" == sniffer ]]
}

@test "the package depends on the libpcap package the binary links" {
    local library owner
    unpack
    library="$(ldd "$UNPACKED/usr/bin/sniffer" | awk '$1 ~ /^libpcap/ { print $3 }')"
    owner="$(dpkg -S "$(readlink -f "$library")" | cut -d: -f1)"
    [[ -n "$owner" ]]
    dpkg-deb -f "$DEB" Depends | tr ',' '\n' | grep -E "^ *$owner \(>= [^)]+\)$"
}

@test "the unpacked binary captures" {
    unpack
    SNIFFER="$UNPACKED/usr/bin/sniffer"
    learn_hosts
    start_sniffer
    ping_h2 1
    expect_reports 2
}

@test "cmake --install puts the binary, the manual page and the unit under the prefix" {
    local prefix="$BATS_TEST_TMPDIR/prefix"
    cmake --install "$PACKAGE_TREE" --prefix "$prefix" >/dev/null
    [[ -x "$prefix/bin/sniffer" ]]
    [[ -s "$prefix/share/man/man8/sniffer.8.gz" ]]
    [[ -s "$prefix/lib/systemd/system/sniffer.service" ]]
}

@test "the manual page renders without warnings" {
    unpack
    run --separate-stderr man --warnings -l "$UNPACKED/usr/share/man/man8/sniffer.8.gz"
    [[ "$status" -eq 0 && -z "$stderr" ]]
    [[ "$output" == *"Couldn't open device"* && "$output" == *CAP_NET_RAW* ]]
}

@test "the unit passes systemd-analyze verify" {
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
    unpack
    # verify insists that the binary exists: point the unit at the unpacked one
    sed "s|^ExecStart=/usr/bin/sniffer$|ExecStart=$UNPACKED/usr/bin/sniffer|" \
        "$UNPACKED/usr/lib/systemd/system/sniffer.service" >"$BATS_TEST_TMPDIR/sniffer.service"
    grep -qx "ExecStart=$UNPACKED/usr/bin/sniffer" "$BATS_TEST_TMPDIR/sniffer.service"
    run env MANPATH="$UNPACKED/usr/share/man" systemd-analyze verify "$BATS_TEST_TMPDIR/sniffer.service"
    [[ "$status" -eq 0 && -z "$output" ]]
}
