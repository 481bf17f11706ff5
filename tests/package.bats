#!/usr/bin/env bats
# The install and the Debian package: built from the sources in a scratch
# directory, inspected and unpacked into a scratch root; the machine's own
# /usr is never touched. The package's life under systemd is service.bats.

load helpers

setup_file() {
    DEB="$(package_under_test "$BATS_FILE_TMPDIR/packages")"
    # where this release's systemd wants a package's units and generators:
    # /lib/systemd/... on Debian 12, /usr/lib/systemd/... on Debian 13
    UNIT_DIR="$(pkg-config --variable=systemdsystemunitdir systemd)"
    GENERATOR_DIR="$(pkg-config --variable=systemdsystemgeneratordir systemd)"
    [[ "$UNIT_DIR" == /* && "$GENERATOR_DIR" == /* ]] || { echo "no systemd.pc: scripts/install-deps.sh" >&2; return 1; }
    export DEB UNIT_DIR GENERATOR_DIR
}

unpack() {
    UNPACKED="$BATS_TEST_TMPDIR/root"
    dpkg-deb -x "$DEB" "$UNPACKED"
}

@test "the package holds the binary, the manual page, the units, their generator and journal namespace, the guides, the examples, the licence, the changelog and a lintian override" {
    diff -u <(sort <<EOF_FILES
.$GENERATOR_DIR/sniffer-generator
.$UNIT_DIR/sniffer-no-udev.target
.$UNIT_DIR/sniffer-poll.service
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

@test "a source install puts the binary, the manual page and the units under the prefix" {
    local prefix="$BATS_TEST_TMPDIR/prefix" tree="$BATS_TEST_TMPDIR/tree"
    cmake -S "$TESTS_DIR/.." -B "$tree" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
        -DSNIFFER_BENCH=OFF >/dev/null
    cmake --build "$tree" >/dev/null
    cmake --install "$tree" >/dev/null
    [[ -x "$prefix/bin/sniffer" ]]
    [[ -s "$prefix/share/man/man8/sniffer.8" ]]
    grep -qx "ExecStart=$prefix/bin/sniffer" "$prefix/lib/systemd/system/sniffer-poll.service"
    grep -qx "ExecStart=$prefix/libexec/sniffer/run-on-bridge $prefix/bin/sniffer" "$prefix/lib/systemd/system/sniffer.service"
    [[ -x "$prefix/libexec/sniffer/run-on-bridge" ]]
    [[ -s "$prefix/lib/systemd/system/sniffer-no-udev.target" ]]
    grep -q " $prefix/lib/systemd/system/sniffer-no-udev.target " "$prefix/lib/systemd/system-generators/sniffer-generator"
}

@test "a prefix with spaces, brackets and %: the units run the programs there and the generator links the target there" {
    local prefix="$BATS_TEST_TMPDIR/odd dir [1] 100%n" tree="$BATS_TEST_TMPDIR/tree" unit out
    cmake -S "$TESTS_DIR/.." -B "$tree" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
        -DSNIFFER_BENCH=OFF >/dev/null
    cmake --build "$tree" >/dev/null
    cmake --install "$tree" >/dev/null
    for unit in sniffer.service sniffer-poll.service; do
        # verify finds each command's program, or says which it did not
        run env MANPATH="$prefix/share/man" systemd-analyze verify "$prefix/lib/systemd/system/$unit"
        [[ "$status" -eq 0 && -z "$output" ]] || { echo "$unit: $output" >&2; return 1; }
    done
    grep -qxF "ExecStart=\"${prefix//%/%%}/libexec/sniffer/run-on-bridge\" \"${prefix//%/%%}/bin/sniffer\"" \
        "$prefix/lib/systemd/system/sniffer.service"
    out="$BATS_TEST_TMPDIR/generated"
    mkdir "$out"
    unshare --mount --propagation=private sh -c 'mount -o remount,bind,ro /sys && exec "$1" "$2" "$2" "$2"' \
        sh "$prefix/lib/systemd/system-generators/sniffer-generator" "$out"
    [[ "$(readlink "$out/multi-user.target.wants/sniffer-no-udev.target")" == "$prefix/lib/systemd/system/sniffer-no-udev.target" ]]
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

# generated rw|ro [SETUP]: what the package's generator writes into an empty
# directory, run in a mount namespace of the test's own with /sys remounted
# read-write or read-only (as systemd-nspawn and container engines mount it,
# where there is no udev), after the shell code SETUP: each directory, and
# each link with its target. Its stderr goes to $GENERATED_ERR. The
# generator is held open and run from there, and the directory is the
# current one, so that SETUP may hide /tmp where both are.
generated() {
    local out="$BATS_TEST_TMPDIR/generated-$1-$RANDOM"
    mkdir "$out"
    (cd "$out" && unshare --mount --propagation=private sh -c \
        'mount -o remount,bind,"$1" /sys && eval "$2" && exec sh /dev/fd/9 . . .' \
        sh "$1" "${2:-}" 9<"$UNPACKED$GENERATOR_DIR/sniffer-generator") 2>"$GENERATED_ERR"
    find "$out" -mindepth 1 \( -type l -printf '%P -> %l\n' \) -o -printf '%P\n' | sort
}

# a PATH of the tools the generator uses but NAME (and systemd-analyze,
# which it does not use)
tools_but() {
    local tools="$BATS_TEST_TMPDIR/tools-but-$1" tool
    mkdir -p "$tools"
    for tool in sh mkdir ln findmnt tr; do
        [[ "$tool" == "$1" ]] || ln -sf "$(command -v "$tool")" "$tools/$tool"
    done
    echo "$tools"
}

@test "the generator pulls sniffer-no-udev.target in where /sys is read-only, writes nothing where it is writable, and says so where it cannot tell" {
    local sys setup links said linked
    GENERATED_ERR="$BATS_TEST_TMPDIR/generated.err"
    unpack
    linked="multi-user.target.wants
multi-user.target.wants/sniffer-no-udev.target -> $UNIT_DIR/sniffer-no-udev.target"
    # /sys | set-up in the namespace | links | stderr (a pattern)
    while IFS='|' read -r sys setup links said; do
        [[ "$links" == linked ]] && links="$linked"
        diff -u <(echo -n "${links:+$links$'\n'}") <(generated "$sys" "$setup") ||
            { echo "/sys $sys, after '$setup'" >&2; return 1; }
        [[ "$(cat "$GENERATED_ERR")" == $said ]] ||
            { echo "/sys $sys, after '$setup': stderr: $(cat "$GENERATED_ERR")" >&2; return 1; }
    done <<EOF_CASES
rw|||
ro||linked|
ro|mount -t tmpfs -o ro tmpfs /tmp|linked|
ro|PATH=$(tools_but systemd-analyze)|linked|
rw|PATH=$(tools_but findmnt)|linked|*could not tell whether /sys is read-only*sniffer-poll.service's condition decides
EOF_CASES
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

@test "each unit passes systemd-analyze verify, with an exposure of 2.0 at most" {
    local unit
    unpack
    for unit in sniffer.service sniffer-poll.service; do
        # verify insists that the programs exist: point the unit at the
        # unpacked ones
        sed -E "s#^ExecStart=(/usr/libexec/sniffer/run-on-bridge )?/usr/bin/sniffer\$#ExecStart=\1$UNPACKED/usr/bin/sniffer#; s#^ExecStart=/usr/libexec/#ExecStart=$UNPACKED/usr/libexec/#" \
            "$UNPACKED$UNIT_DIR/$unit" >"$BATS_TEST_TMPDIR/$unit"
        grep -qx "ExecStart=\($UNPACKED/usr/libexec/sniffer/run-on-bridge \)\?$UNPACKED/usr/bin/sniffer" "$BATS_TEST_TMPDIR/$unit"
        run env MANPATH="$UNPACKED/usr/share/man" systemd-analyze verify "$BATS_TEST_TMPDIR/$unit"
        [[ "$status" -eq 0 && -z "$output" ]] || { echo "$unit: $output" >&2; return 1; }
        # the threshold is on a scale of 0 to 100
        run systemd-analyze security --offline=yes --threshold=20 "$BATS_TEST_TMPDIR/$unit"
        echo "$output"
        [[ "$status" -eq 0 ]]
    done
}

# The units differ only in when and how they run: the sandbox, the output
# and the journal namespace are one.
@test "the two units share everything from the sandbox on" {
    unpack
    sandbox() { sed -n '/^# Least privilege/,/^\[Install\]$/p' "$UNPACKED$UNIT_DIR/$1"; }
    [[ "$(sandbox sniffer.service | wc -l)" -gt 40 ]]
    diff -u <(sandbox sniffer-poll.service) <(sandbox sniffer.service)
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
