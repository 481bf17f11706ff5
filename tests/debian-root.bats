#!/usr/bin/env bats
# What the roots of the test machines and of a run on another release are
# made from (scripts/debian-root.bash), and scripts/test.sh --release
# checking its input before it makes anything.

bats_require_minimum_version 1.5.0

TESTS_DIR="$(cd "$(dirname "$BATS_TEST_FILENAME")" && pwd)"
SCRIPTS="$TESTS_DIR/../scripts"
# shellcheck source=../scripts/debian-root.bash
source "$SCRIPTS/debian-root.bash"

@test "a root gets the machine's archive access settings, and no apt configuration that runs a hook" {
    local conf="$BATS_TEST_TMPDIR/apt.conf.d"
    mkdir "$conf"
    echo 'Acquire::http::Proxy "http://proxy.invalid:3142";' >"$conf/10proxy"
    printf '%s\n' 'Acquire::IndexTargets { deb::DEP-11 { MetaKey "x"; }; };' \
        'APT::Update::Post-Invoke-Success { "appstreamcli refresh-cache"; };' >"$conf/50appstream"
    echo 'DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb"; };' >"$conf/docker-clean"
    echo 'Acquire::Languages "none";' >"$conf/docker-no-languages"
    echo 'APT::Install-Recommends "false";' >"$conf/99norecommends"
    debian_apt_options "$conf"
    diff -u <(printf -- '--aptopt=%s\n' "$conf/10proxy" "$conf/docker-no-languages") \
        <(printf '%s\n' "${DEBIAN_APT_OPTIONS[@]}")
}

@test "another release's sources are the machine's with the release names changed, nothing else" {
    local own other dir="$BATS_TEST_TMPDIR/sources" source
    own="$(debian_own_suite)"
    debian_suite_known "$own" || skip "this machine's release $own is not one the project is tested on"
    for other in "${DEBIAN_SUITES[@]}"; do
        rm -rf "$dir" && mkdir "$dir"
        debian_sources "$dir" "$other"
        ((${#DEBIAN_SOURCES[@]} > 0))
        for source in "${DEBIAN_SOURCES[@]}"; do
            [[ "$other" == "$own" ]] || ! grep -qw "$own" "$source"
        done
        # changed back, they are the machine's own
        diff -u <(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null) \
            <(cat "${DEBIAN_SOURCES[@]}" | sed -E "s/\\b$other(-[a-z]+)?\\b/$own\\1/g")
    done
}

@test "test.sh --release refuses a release it does not know, or none, before it makes anything" {
    run -2 --separate-stderr "$SCRIPTS/test.sh" --release sid
    [[ "$stderr" == *"unknown release 'sid' (known: bookworm trixie)"* ]]
    ! compgen -G '/var/tmp/sniffer-test-sid.*'
    run -2 --separate-stderr "$SCRIPTS/test.sh" --release
    [[ "$stderr" == "usage: "* ]]
}
