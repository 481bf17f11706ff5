#!/usr/bin/env bats
# The install and the Debian package: built from the sources in a scratch
# directory, inspected and unpacked into a scratch root; the machine's own
# /usr is never touched. The package's life under systemd is service.bats.

load helpers

setup_file() {
    DEB="$(package_under_test "$BATS_FILE_TMPDIR/packages")"
    # where this release's systemd wants a package's units: /lib/systemd/...
    # on Debian 12, /usr/lib/systemd/... on Debian 13
    UNIT_DIR="$(pkg-config --variable=systemdsystemunitdir systemd)"
    [[ "$UNIT_DIR" == /* ]] || { echo "no systemd.pc: scripts/install-deps.sh" >&2; return 1; }
    export DEB UNIT_DIR
}

unpack() {
    UNPACKED="$BATS_TEST_TMPDIR/root"
    dpkg-deb -x "$DEB" "$UNPACKED"
}

@test "the package holds the binary, the manual page, the unit and its journal namespace, the guides, the examples, the licence, the changelog and a lintian override" {
    diff -u <(sort <<EOF_FILES
.$UNIT_DIR/sniffer.service
.$UNIT_DIR/systemd-journald@sniffer.service.d/sniffer.conf
./usr/bin/sniffer
./usr/lib/systemd/journald@sniffer.conf.d/sniffer.conf
./usr/libexec/sniffer/run-on-bridge
./usr/share/doc/sniffer/README.md
./usr/share/doc/sniffer/bench/results/fleet.png
./usr/share/doc/sniffer/bench/results/flood.png
./usr/share/doc/sniffer/changelog.gz
./usr/share/doc/sniffer/copyright
./usr/share/doc/sniffer/doc/containers.md
./usr/share/doc/sniffer/doc/development.md
./usr/share/doc/sniffer/doc/fleet.md
./usr/share/doc/sniffer/doc/performance.md
./usr/share/doc/sniffer/doc/release.md
./usr/share/doc/sniffer/doc/service.md
./usr/share/doc/sniffer/examples/fleet/collector/journal-remote.conf.d/sniffer-fleet.conf
./usr/share/doc/sniffer/examples/fleet/collector/sniffer-fleet-collector@.service
./usr/share/doc/sniffer/examples/fleet/collector/sniffer-fleet-collector@.socket
./usr/share/doc/sniffer/examples/fleet/collector/sniffer-fleet-firewall.service
./usr/share/doc/sniffer/examples/fleet/collector/sniffer-fleet-ports.nft
./usr/share/doc/sniffer/examples/fleet/collector/sniffer-fleet.nft
./usr/share/doc/sniffer/examples/fleet/collector/systemd-journal-remote.socket.d/sniffer-fleet.conf
./usr/share/doc/sniffer/examples/fleet/host/journal-upload.conf.d/sniffer-fleet.conf
./usr/share/doc/sniffer/examples/fleet/host/sniffer-fleet-upload.service
./usr/share/doc/sniffer/examples/fleet/host/sniffer-fleet-upload.service.d/namespace.conf
./usr/share/doc/sniffer/examples/fleet/host/systemd-journal-upload.service.d/retry.conf
./usr/share/doc/sniffer/examples/fleet/make-certificate
./usr/share/doc/sniffer/examples/fleet/set-up-collector
./usr/share/doc/sniffer/examples/fleet/set-up-host
./usr/share/lintian/overrides/sniffer
./usr/share/man/man8/sniffer.8.gz
EOF_FILES
    ) <(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $6 }' | sort)
    [[ "$(dpkg-deb -f "$DEB" Package)" == sniffer ]]
}

@test "lintian finds no error and no warning in the package" {
    # lintian leaves files of its own in TMPDIR: in the test's, they go with it
    TMPDIR="$BATS_TEST_TMPDIR" lintian --fail-on error,warning "$DEB"
}

@test "every link of the shipped README and guides leads to a file the package holds" {
    local docs document link
    unpack
    docs="$UNPACKED/usr/share/doc/sniffer"
    for document in "$docs/README.md" "$docs"/doc/*.md; do
        while read -r link; do
            [[ -e "$(dirname "$document")/${link%%#*}" ]] ||
                { echo "${document#"$docs/"}: $link leads nowhere" >&2; return 1; }
        done < <(grep -oP '\]\(\K[^)]+' "$document" | grep -v '^[a-z]*:')
    done
}

@test "the package depends on the packages of the libraries its programs link: libpcap, and libsystemd for the service's" {
    local program name library owner
    unpack
    while read -r program name; do
        library="$(ldd "$UNPACKED$program" | awk -v name="$name" 'index($1, name) == 1 { print $3 }')"
        owner="$(dpkg -S "$(readlink -f "$library")" | cut -d: -f1)"
        [[ -n "$owner" ]] || { echo "$program: no package holds its $name" >&2; return 1; }
        dpkg-deb -f "$DEB" Depends | tr ',' '\n' | grep -E "^ *$owner( \(>= [^)]+\))?$"
    done <<'EOF_LIBRARIES'
/usr/bin/sniffer libpcap
/usr/libexec/sniffer/run-on-bridge libsystemd
EOF_LIBRARIES
}

@test "the unpacked binary captures" {
    unpack
    SNIFFER="$UNPACKED/usr/bin/sniffer"
    learn_hosts
    start_sniffer
    ping_h2 1
    expect_reports 2
}

@test "a source install puts the binary, the manual page and the unit under the prefix" {
    local prefix="$BATS_TEST_TMPDIR/prefix" tree="$BATS_TEST_TMPDIR/tree"
    cmake -S "$TESTS_DIR/.." -B "$tree" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
        -DSNIFFER_BENCH=OFF >/dev/null
    cmake --build "$tree" >/dev/null
    cmake --install "$tree" >/dev/null
    [[ -x "$prefix/bin/sniffer" ]]
    [[ -s "$prefix/share/man/man8/sniffer.8" ]]
    grep -qx "ExecStart=$prefix/libexec/sniffer/run-on-bridge $prefix/bin/sniffer" "$prefix/lib/systemd/system/sniffer.service"
    [[ -x "$prefix/libexec/sniffer/run-on-bridge" ]]
}

@test "a prefix with spaces, brackets and %: the unit runs the programs there" {
    local prefix="$BATS_TEST_TMPDIR/odd dir [1] 100%n" tree="$BATS_TEST_TMPDIR/tree"
    cmake -S "$TESTS_DIR/.." -B "$tree" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
        -DSNIFFER_BENCH=OFF >/dev/null
    cmake --build "$tree" >/dev/null
    cmake --install "$tree" >/dev/null
    # verify finds the command's program, or says that it did not
    run env MANPATH="$prefix/share/man" systemd-analyze verify "$prefix/lib/systemd/system/sniffer.service"
    [[ "$status" -eq 0 && -z "$output" ]] || { echo "$output" >&2; return 1; }
    grep -qxF "ExecStart=\"${prefix//%/%%}/libexec/sniffer/run-on-bridge\" \"${prefix//%/%%}/bin/sniffer\"" \
        "$prefix/lib/systemd/system/sniffer.service"
}

@test "a prefix with a character that systemd refuses in a program's path is refused at configure time, and said why" {
    local name
    for name in "it's" 'a"b' 'a$b'; do
        run -1 cmake -S "$TESTS_DIR/.." -B "$BATS_TEST_TMPDIR/tree-$RANDOM" -DCMAKE_INSTALL_PREFIX="$BATS_TEST_TMPDIR/$name" \
            -DBUILD_TESTING=OFF -DSNIFFER_BENCH=OFF
        # CMake wraps its message's lines
        [[ "$(tr -s ' \n' '  ' <<<"$output")" == *"holds a character that systemd does not take in a unit's program path"* ]] ||
            { echo "$name: $output" >&2; return 1; }
    done
}

@test "the manual page renders without warnings, with the package's version" {
    unpack
    run --separate-stderr man --warnings -l "$UNPACKED/usr/share/man/man8/sniffer.8.gz"
    [[ "$status" -eq 0 && -z "$stderr" ]]
    [[ "$output" == *"Couldn't open device"* && "$output" == *CAP_NET_RAW* ]]
    # its title line names the package's version, which the build took from
    # project() in CMakeLists.txt
    [[ "$(tail -n 1 <<<"$output")" == "sniffer $(dpkg-deb -f "$DEB" Version) "* ]]
}

@test "the unit passes systemd-analyze verify, with an exposure of 2.0 at most" {
    local unit="$BATS_TEST_TMPDIR/sniffer.service"
    unpack
    # verify insists that the programs exist: point the unit at the
    # unpacked ones
    sed -E "s#^ExecStart=/usr/libexec/sniffer/run-on-bridge /usr/bin/sniffer\$#ExecStart=$UNPACKED/usr/libexec/sniffer/run-on-bridge $UNPACKED/usr/bin/sniffer#" \
        "$UNPACKED$UNIT_DIR/sniffer.service" >"$unit"
    grep -qx "ExecStart=$UNPACKED/usr/libexec/sniffer/run-on-bridge $UNPACKED/usr/bin/sniffer" "$unit"
    run env MANPATH="$UNPACKED/usr/share/man" systemd-analyze verify "$unit"
    [[ "$status" -eq 0 && -z "$output" ]] || { echo "$output" >&2; return 1; }
    # the threshold is on a scale of 0 to 100
    run systemd-analyze security --offline=yes --threshold=20 "$unit"
    echo "$output"
    [[ "$status" -eq 0 ]]
}

@test "scripts/package.sh builds into a directory inside the tree under any name, and leaves that out of its copy" {
    local copy="$BATS_TEST_TMPDIR/sources" deb
    mkdir "$copy"
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
    deb="$("$copy/scripts/package.sh" "$copy/debs")"
    [[ "$deb" == "$copy/debs/sniffer_"*.deb && -s "$deb" ]]
    [[ ! -e "$copy/debs/sniffer-$(dpkg-deb -f "$deb" Version)/debs" ]]
    run -2 "$copy/scripts/package.sh" "$copy"
    [[ "$output" == *"cannot be the source tree itself"* ]]
}
