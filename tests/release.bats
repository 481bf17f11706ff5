#!/usr/bin/env bats
# The release as users get it: scripts/release.sh run twice on one commit,
# with a throwaway key, and once on a throwaway commit of a higher version;
# the repository served over HTTP from a namespace lab of the test's own;
# a pristine Debian machine, booted in that lab's namespace, installs
# sniffer with apt as the README shows and upgrades it by apt. Only this
# machine's release is built and installed (the other one's run does the
# same there).

load helpers
load container
load documented

DEADLINE_SECONDS=30
# the repository's name in the README, which the machine resolves to the
# lab's server
REPOSITORY_HOST=sniffer.example.org
SERVER_IP=198.51.100.1

# release OUT [COMMIT [ENV...]]: the release command, for this release, on
# both architectures (RELEASE_ARCHS, if set, names others), with the build
# roots cached for the next
release() {
    local out="$1" commit="${2:-HEAD}" arch archs=()
    shift 2 || shift
    for arch in ${RELEASE_ARCHS:-amd64 arm64}; do archs+=(-a "$arch"); done
    env "$@" GNUPGHOME="$GNUPGHOME" "${RELEASE_SCRIPT:-$TESTS_DIR/../scripts/release.sh}" \
        -k "$KEY" -o "$out" -s "$SUITE" "${archs[@]}" -c "$CACHE" "$commit" 2>&1 | sed 's/^/# /' >&3
    return "${PIPESTATUS[0]}"
}

# new_key NAME: a throwaway signing key in GNUPGHOME, by its fingerprint
new_key() {
    gpg --batch --quiet --passphrase '' --quick-gen-key "$1 <release-test@example.org>" ed25519 sign never 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}

setup_file() {
    local start=$SECONDS next
    SUITE="$(debian_own_suite)"
    NUMBER="$(. /etc/os-release && echo "$VERSION_ID")"
    export SUITE NUMBER
    export GNUPGHOME="$BATS_FILE_TMPDIR/gnupg" CACHE="$BATS_FILE_TMPDIR/cache"
    mkdir -m 700 "$GNUPGHOME"
    mkdir "$CACHE"
    KEY="$(new_key 'sniffer release test')" OTHER_KEY="$(new_key 'someone else')"
    export KEY OTHER_KEY

    # Two builds of one commit: other paths, times, users, umask, locale
    # and time zone.
    progress "release: the first build"
    release "$BATS_FILE_TMPDIR/first" HEAD LC_ALL=C TZ=UTC || return 1
    progress "release: the second build"
    mkdir -p "$BATS_FILE_TMPDIR/elsewhere/much/deeper"
    (cd / && umask 077 && release "$BATS_FILE_TMPDIR/elsewhere/much/deeper/second" HEAD \
        LC_ALL=C.UTF-8 LANG=C.UTF-8 TZ=Pacific/Kiritimati SUDO_USER=releaser SUDO_UID=2345) || return 1

    # A throwaway commit of a higher version, to upgrade to.
    progress "release: the next version"
    next="$BATS_FILE_TMPDIR/next-sources"
    git clone --quiet "$TESTS_DIR/.." "$next"
    VERSION="$(dpkg-parsechangelog -l "$next/debian/changelog" -S Version)"
    NEXT_VERSION="$VERSION+next"
    export VERSION NEXT_VERSION
    { printf 'sniffer (%s) unstable; urgency=medium\n\n  * Upgrade test.\n\n -- %s  %s\n\n' "$NEXT_VERSION" \
        "$(dpkg-parsechangelog -l "$next/debian/changelog" -S Maintainer)" "$(date -R)"
      cat "$next/debian/changelog"; } >"$next/debian/changelog.new"
    mv "$next/debian/changelog.new" "$next/debian/changelog"
    git -C "$next" -c user.name=test -c user.email=test@example.org commit --quiet -am "upgrade test"
    RELEASE_SCRIPT="$next/scripts/release.sh" RELEASE_ARCHS=amd64 release "$BATS_FILE_TMPDIR/next" || return 1
    echo "# three releases in $((SECONDS - start)) s" >&3

    # What the lab's server serves: /debian, the repository that the README
    # names, and the refused ones beside it.
    WWW="$BATS_FILE_TMPDIR/www"
    mkdir "$WWW"
    ln -s "$BATS_FILE_TMPDIR/first" "$WWW/debian"
    export WWW
    make_refused_repositories

    # The server listens in the lab's namespace, where the machine boots,
    # on an address of a link of its own beside the bridge: apt asks for
    # addresses of the kinds that the machine has (AI_ADDRCONFIG), and
    # loopback alone counts for none.
    lab_up
    export LAB_PREFIX LAB_NS
    on lab ip link add srv0 type veth peer name srv1
    on lab ip address add "$SERVER_IP/24" dev srv0
    on lab ip link set srv1 up
    on lab ip link set srv0 up
    on lab ip link set lo up
    on lab busybox httpd -p "$SERVER_IP:80" -h "$WWW"

    progress "release: the machine"
    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers" ROOT="$BATS_FILE_TMPDIR/root"
    # shellcheck disable=SC2046 # one package a word
    container_make "$ROOT" systemd systemd-sysv curl procps \
        $(package_depends "$BATS_FILE_TMPDIR/first/pool/main/s/sniffer/sniffer_${VERSION}+deb${NUMBER}_amd64.deb") ||
        return 1
    # It reaches the lab's server alone, which it knows by the README's
    # name, and answers apt's questions as an unattended administrator.
    rm -f "$ROOT/etc/apt/sources.list" "$ROOT"/etc/apt/sources.list.d/* "$ROOT/etc/apt/apt.conf.d/99mmdebstrap"
    echo "$SERVER_IP $REPOSITORY_HOST" >>"$ROOT/etc/hosts"
    echo 'APT::Get::Assume-Yes "true";' >"$ROOT/etc/apt/apt.conf.d/90assume-yes"
    container_boot rel "$ROOT" "$LAB_NS" || { container_remove rel; return 1; }
}

teardown_file() {
    container_remove rel
    [[ -z "${LAB_PREFIX:-}" ]] || { lab_names "$LAB_PREFIX"; lab_down; }
    gpgconf --kill gpg-agent 2>/dev/null || true
}

setup() { lab_names "$LAB_PREFIX"; }
teardown() { :; }

# The repositories that apt must refuse, each in WWW/NAME: signed by
# another key; the InRelease changed after signing; a package in the pool
# replaced by another of the same name and version.
make_refused_repositories() {
    local repository deb
    for name in other-key changed-inrelease replaced-package; do cp -a "$BATS_FILE_TMPDIR/first/." "$WWW/$name"; done
    repository="$WWW/other-key/dists/$SUITE"
    gpg --batch --yes --local-user "$OTHER_KEY" --clearsign -o "$repository/InRelease" "$repository/Release"
    gpg --batch --yes --local-user "$OTHER_KEY" --detach-sign --armor -o "$repository/Release.gpg" "$repository/Release"
    # a package's size, as a release that lists another file would
    repository="$WWW/changed-inrelease/dists/$SUITE"
    sed -i -E '0,/^ [0-9a-f]{64} +[0-9]+ main\/binary-amd64\/Packages$/s// 0000000000000000000000000000000000000000000000000000000000000000 1234 main\/binary-amd64\/Packages/' \
        "$repository/InRelease"
    ! cmp -s "$repository/InRelease" "$BATS_FILE_TMPDIR/first/dists/$SUITE/InRelease" || return 1
    deb="$(echo "$WWW/replaced-package/pool/main/s/sniffer/"*_amd64.deb)"
    dpkg-deb --raw-extract "$deb" "$BATS_FILE_TMPDIR/unpacked"
    echo '# changed' >>"$BATS_FILE_TMPDIR/unpacked/usr/share/doc/sniffer/README.md"
    dpkg-deb --root-owner-group --build "$BATS_FILE_TMPDIR/unpacked" "$deb" >/dev/null
}

machine() { in_container rel "$@"; }
installed_version() { machine dpkg-query -W -f='${db:Status-Status} ${Version}' sniffer 2>/dev/null || true; }
service() { machine systemctl show --property="$1" --value sniffer.service; }

# The service's lines in its journal namespace after the mark that
# mark_journal set.
namespace_cursor() {
    machine journalctl --namespace=sniffer --quiet -n 1 --output=cat --show-cursor _SYSTEMD_UNIT=sniffer.service |
        sed -n 's/^-- cursor: //p'
}
mark_journal() { CURSOR="$(namespace_cursor)"; }
lines_since_mark() {
    machine journalctl --namespace=sniffer --quiet --output=cat ${CURSOR:+--after-cursor="$CURSOR"} _SYSTEMD_UNIT=sniffer.service
}
has_banner_and_reports() {
    local lines
    lines="$(lines_since_mark)"
    [[ "$(head -n 1 <<<"$lines")" == "$BANNER" ]] && (($(grep -c -x "$REPORT" <<<"$lines") >= $1))
}
# captures: the banner since the mark, and a ping's request and reply
captures() {
    wait_until has_banner_and_reports 0
    on h1 ping -q -n -c 1 -W 2 "$H2_IP" >/dev/null
    wait_until has_banner_and_reports 2
}

serve() { ln -sfn "$1" "$WWW/debian.new" && mv -T "$WWW/debian.new" "$WWW/debian"; }

@test "two builds of one commit, in other paths, at other times, by other users, with another umask, locale and time zone, are the same bit for bit" {
    local first second file differ=0
    first="$BATS_FILE_TMPDIR/first/pool/main/s/sniffer"
    second="$BATS_FILE_TMPDIR/elsewhere/much/deeper/second/pool/main/s/sniffer"
    diff -u <(cd "$first" && ls) <(cd "$second" && ls)
    for file in "$first"/*; do
        echo "# $(sha256sum "$file" | cut -c1-64) $(sha256sum "$second/${file##*/}" | cut -c1-64) ${file##*/}" >&3
        cmp -s "$file" "$second/${file##*/}" && continue
        differ=1
        diffoscope "$file" "$second/${file##*/}" >&2 || true
    done
    ((differ == 0))
    ls "$first"/*_"$VERSION+deb${NUMBER}"_amd64.deb "$first"/*_"$VERSION+deb${NUMBER}"_arm64.deb
}

@test "refused when it is not ours: apt fetches nothing from a repository signed by another key, an InRelease changed after signing, a package replaced under its name and version" {
    local name message output
    while IFS='|' read -r name message; do
        serve "$WWW/$name"
        run_documented apt-install machine && { echo "$name: sniffer installed" >&2; return 1; }
        output="$(printf '%s\n' "${DOCUMENTED_OUTPUT[@]}")"
        echo "# $name:" >&3
        grep -E '^(E|W):' <<<"$output" | sed 's/^/#   /' >&3
        grep -q -E "$message" <<<"$output" || { echo "$name: no '$message' in:" >&2; echo "$output" >&2; return 1; }
        [[ "$(installed_version)" != "installed "* ]]
        machine rm -rf /var/lib/apt/lists /etc/apt/sources.list.d/sniffer.sources
        machine mkdir -p /var/lib/apt/lists/partial
    done <<'EOF'
other-key|(NO_PUBKEY|Missing key [0-9A-F]+, which is needed to verify signature).*
changed-inrelease|(BADSIG|Bad signature|[Ii]nvalid signature|signature.*invalid|verification failed)
replaced-package|(Hash Sum mismatch|unexpected size)
EOF
}

@test "installed with apt as the README shows, then upgraded by apt-get upgrade: the service enabled stays enabled, is restarted and captures" {
    local pid
    serve "$BATS_FILE_TMPDIR/first"
    mark_journal
    run_documented apt-install machine
    [[ "$(installed_version)" == "installed $VERSION+deb$NUMBER" ]]
    [[ "$(machine systemctl is-enabled sniffer.service)" == enabled ]]
    captures
    pid="$(service MainPID)"
    serve "$BATS_FILE_TMPDIR/next"
    mark_journal
    run_documented apt-upgrade machine
    [[ "$(installed_version)" == "installed $NEXT_VERSION+deb$NUMBER" ]]
    [[ "$(machine systemctl is-enabled sniffer.service)" == enabled ]]
    [[ "$(service ActiveState)" == active && "$(service MainPID)" != "$pid" ]]
    captures
}

@test "upgraded by apt-get upgrade where the administrator disabled the service: it stays disabled, nothing captures" {
    machine apt-get purge --quiet sniffer >/dev/null
    serve "$BATS_FILE_TMPDIR/first"
    run_documented apt-install machine
    machine systemctl disable --now --quiet sniffer.service
    serve "$BATS_FILE_TMPDIR/next"
    run_documented apt-upgrade machine
    [[ "$(installed_version)" == "installed $NEXT_VERSION+deb$NUMBER" ]]
    run machine systemctl is-enabled sniffer.service
    [[ "$output" == disabled ]] || { echo "$output" >&2; return 1; }
    [[ "$(service ActiveState)" == inactive ]]
    run -1 machine pgrep -x sniffer
    run -1 machine pgrep -x run-on-bridge
}

@test "the release command checks its input before it makes anything: each bad one refused with its reason, nothing written" {
    local args message dir="$BATS_FILE_TMPDIR/refused"
    mkdir -p "$dir/existing"
    echo 'not a key' >"$dir/not-a-key"
    while IFS='|' read -r args message; do
        # shellcheck disable=SC2086 # the arguments, one a word
        run -2 env GNUPGHOME="$GNUPGHOME" "$TESTS_DIR/../scripts/release.sh" $args
        [[ "$output" == *"$message"* ]] || { echo "$args: no '$message' in: $output" >&2; return 1; }
        diff -u <(printf '%s\n' existing not-a-key) <(ls -A "$dir")
        [[ -z "$(ls -A "$dir/existing")" ]]
    done <<EOF
-k $KEY -o $dir/existing|$dir/existing already exists
-k $KEY -o $dir/new -s sid|unknown release 'sid'
-k $KEY -o $dir/new -s $SUITE -s $SUITE|given twice
-k $KEY -o $dir/new -a i386|unknown architecture 'i386'
-k $KEY -o $dir/new no-such-commit|no such commit
-k nobody@example.org -o $dir/new|no secret signing key 'nobody@example.org'
-k $dir/not-a-key -o $dir/new|holds no OpenPGP key
-k $KEY -o $dir/no-such-directory/new|cannot write into
-o $dir/new|usage:
EOF
}

@test "two releases into one directory at once: one makes it, the other waits its turn and refuses it" {
    local out="$BATS_FILE_TMPDIR/twice/repository" first second status=0
    mkdir "$BATS_FILE_TMPDIR/twice"
    RELEASE_ARCHS=amd64 release "$out" & first=$!
    RELEASE_ARCHS=amd64 release "$out" & second=$!
    wait "$first" || status=$((status + 1))
    wait "$second" || status=$((status + 1))
    ((status == 1))
    [[ -s "$out/dists/$SUITE/InRelease" ]]
    diff -u <(echo repository) <(ls -A "$BATS_FILE_TMPDIR/twice")
}
