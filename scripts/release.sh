#!/usr/bin/env bash
# Makes a release: the source package of COMMIT (default HEAD), built from a
# clean clone; its binary packages for each Debian release and architecture,
# each built in a pristine root of that release (other architectures
# cross-built); and one signed apt repository of them all in OUT, a new
# directory, with the public key for users. doc/release.md says more.
set -euo pipefail

usage() {
    echo "usage: $0 -k KEY -o OUT [-s SUITE]... [-a ARCH]... [-c CACHE-DIR] [COMMIT]" >&2
    echo "  KEY: a secret key's id in GnuPG's home (GNUPGHOME), or a file holding the secret key" >&2
    echo "  SUITE: bookworm, trixie (default both); ARCH: amd64, arm64 (default both)" >&2
    echo "  CACHE-DIR: keep the build roots there as tarballs, and use them again" >&2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=debian-root.bash
source "$root/scripts/debian-root.bash"

fail() { echo "$0: $*" >&2; exit 2; }

key='' out='' cache='' suites=() archs=()
while getopts 'k:o:s:a:c:h' option; do
    case "$option" in
        k) key="$OPTARG" ;;
        o) out="$OPTARG" ;;
        s) suites+=("$OPTARG") ;;
        a) archs+=("$OPTARG") ;;
        c) cache="$OPTARG" ;;
        h) usage; exit 0 ;;
        *) usage; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# <= 1)) || { usage; exit 2; }
commit="${1:-HEAD}"
[[ -n "$key" && -n "$out" ]] || { usage; exit 2; }
((${#suites[@]} > 0)) || suites=("${DEBIAN_SUITES[@]}")
((${#archs[@]} > 0)) || archs=(amd64 arm64)

# All input is checked before anything is made.
[[ "$(id -u)" == 0 ]] || fail "needs root: it builds in chroots"
for tool in git gpg mmdebstrap reprepro dpkg-source dpkg-parsechangelog flock; do
    command -v "$tool" >/dev/null || fail "$tool is missing: install it with sudo scripts/install-deps.sh"
done
declare -A seen=()
for suite in "${suites[@]}"; do
    debian_suite_known "$suite" || fail "unknown release '$suite': one of ${DEBIAN_SUITES[*]}"
    [[ -z "${seen[s$suite]:-}" ]] || fail "release '$suite' given twice"
    seen[s$suite]=1
done
native="$(dpkg --print-architecture)"
for arch in "${archs[@]}"; do
    [[ "$arch" == amd64 || "$arch" == arm64 ]] || fail "unknown architecture '$arch': amd64 or arm64"
    [[ -z "${seen[a$arch]:-}" ]] || fail "architecture '$arch' given twice"
    seen[a$arch]=1
done
git -C "$root" rev-parse --quiet --verify "$commit^{commit}" >/dev/null || fail "no such commit in $root: $commit"
commit="$(git -C "$root" rev-parse "$commit^{commit}")"
case "$out" in */) out="${out%/}" ;; esac
parent="$(dirname "$out")"
[[ -d "$parent" && -w "$parent" ]] || fail "cannot write into $parent, where $out would go"
out="$(cd "$parent" && pwd)/$(basename "$out")"
parent="$(dirname "$out")"
[[ ! -e "$out" && ! -L "$out" ]] || fail "$out already exists: give a new directory"
if [[ -n "$cache" ]]; then
    [[ -d "$cache" && -w "$cache" ]] || fail "no writable cache directory $cache"
    cache="$(cd "$cache" && pwd)"
fi

# The signing key, in a GnuPG home of the release's own when given as a file.
work_gnupg=''
if [[ -f "$key" ]]; then
    work_gnupg="$(mktemp -d "${TMPDIR:-/tmp}/release-gnupg.XXXXXX")"
    chmod 700 "$work_gnupg"
    GNUPGHOME="$work_gnupg" gpg --batch --quiet --import "$key" 2>/dev/null ||
        { rm -rf "$work_gnupg"; fail "$key holds no OpenPGP key that gpg can import"; }
    export GNUPGHOME="$work_gnupg"
    key="$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')"
fi
# (gpg fails for a key it does not have: that is said below)
secret="$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null || true)"
signing="$(awk -F: '$1 == "sec" || $1 == "ssb" { usable = $12 ~ /s/ } $1 == "fpr" && usable { print $10 }' <<<"$secret")"
fingerprint="$(awk -F: '$1 == "fpr" { print $10; exit }' <<<"$secret")"
if [[ -z "$fingerprint" || -z "$signing" ]]; then
    [[ -z "$work_gnupg" ]] || rm -rf "$work_gnupg"
    fail "no secret signing key '$key' in ${GNUPGHOME:-~/.gnupg}"
fi

# A signal ends the step at work at once: the long ones run in the
# background (in_background), and the cleanup ends every process that the
# release started, by its id, before it removes what they made.
# descendants PID: PID's processes, but for the subshell that asks
descendants() {
    local child
    for child in $(pgrep -P "$1"); do
        [[ "$child" != "$BASHPID" ]] || continue
        descendants "$child"
        echo "$child"
    done
}
in_background() {
    "$@" &
    wait "$!"
}
work='' partial=''
cleanup() {
    local pids end=$((SECONDS + 30))
    pids="$(descendants $$)"
    if [[ -n "$pids" ]]; then
        # shellcheck disable=SC2086 # one id a word
        kill -TERM $pids 2>/dev/null || true
        while pids="$(descendants $$)" && [[ -n "$pids" ]]; do
            # shellcheck disable=SC2086
            ((SECONDS < end)) || kill -KILL $pids 2>/dev/null || true
            sleep 0.2
        done
    fi
    [[ -z "$partial" ]] || rm -rf --one-file-system "$partial" "$partial.log"
    [[ -z "$work" ]] || rm -rf --one-file-system "$work"
    if [[ -n "$work_gnupg" ]]; then
        gpgconf --kill gpg-agent 2>/dev/null || true
        rm -rf "$work_gnupg"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A second release into the same directory waits for this one, and then
# finds OUT made.
exec 9<"$parent"
flock 9
[[ ! -e "$out" && ! -L "$out" ]] || fail "$out already exists: give a new directory"
work="$(mktemp -d "$parent/.$(basename "$out").XXXXXX")"
chmod 755 "$work"
log="$work/log"
step() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; }
# run LOG CMD...: runs CMD with its output in LOG, shown at the end if it fails
run() {
    local log="$1"
    shift
    in_background "$@" >"$log" 2>&1 && return 0
    tail -n 30 "$log" >&2
    fail "failed: $* (the whole log was $log, removed with the work directory)"
}

# The source package, from a clean clone of the commit.
git clone --quiet --no-checkout "$root" "$work/clone"
version="$(git -C "$work/clone" show "$commit:debian/changelog" | dpkg-parsechangelog -l- -S Version)"
format="$(git -C "$work/clone" show "$commit:debian/source/format")"
[[ "$format" == "3.0 (native)" ]] || fail "debian/source/format of $commit is '$format', not 3.0 (native)"
mkdir "$work/source"
git -C "$work/clone" archive --prefix="sniffer-$version/" "$commit" | tar -C "$work/source" -xf -
run "$log" sh -c 'cd "$1" && dpkg-source -b "sniffer-$2"' sh "$work/source" "$version"
dsc="$work/source/sniffer_$version.dsc"
step "source package sniffer $version of $commit"

# release_number SUITE: the Debian release's number, for the version suffix
release_number() {
    case "$1" in
        bookworm) echo 12 ;;
        trixie) echo 13 ;;
        *) fail "no release number known for $1" ;;
    esac
}

# build_root SUITE ARCH TARBALL: a pristine minimal root of SUITE, with what
# building for ARCH needs (the source's Build-Depends, by apt-get build-dep:
# the cross toolchain and the :ARCH development packages for another
# architecture), as a tarball. A cross build also needs ARCH's C++ runtime
# itself, whose symbols tell dpkg-shlibdeps the dependency (sbuild adds it
# the same way).
build_root() {
    local suite="$1" arch="$2" tarball="$3" options=(--variant=minbase)
    if [[ "$arch" == "$native" ]]; then
        options+=(--include=build-essential)
    else
        options+=(--architectures="$native,$arch" --include="build-essential,crossbuild-essential-$arch,libstdc++6:$arch")
    fi
    in_background debian_root "$tarball" "$suite" "${options[@]}" \
        --customize-hook="copy-in $dsc /tmp" \
        --customize-hook="chroot \"\$1\" apt-get build-dep --yes -a $arch /tmp/$(basename "$dsc")" \
        --customize-hook="rm -f \"\$1/tmp/$(basename "$dsc")\"" ||
        fail "could not make the $suite root for $arch"
    rm -f "$tarball.log"
}

# A cached root is named after the release, the architecture, and what it
# was made from: the Build-Depends and the recipe above.
depends_hash="$({ grep -E '^Build-Depends' "$dsc"; declare -f build_root; } | sha256sum | cut -c1-12)"
# root_tarball SUITE ARCH: the root's tarball, made or found, in tarball
root_tarball() {
    local suite="$1" arch="$2" name="build-root-$1-$2-$depends_hash.tar" made
    if [[ -z "$cache" ]]; then
        build_root "$suite" "$arch" "$work/$name"
        tarball="$work/$name"
        return
    fi
    # (the lock on OUT's directory covers a cache that is the same one)
    [[ "$cache" == "$parent" ]] || { exec 8<"$cache"; flock 8; }
    if [[ ! -s "$cache/$name" ]]; then
        made="$(mktemp "$cache/.XXXXXX.$name")"
        rm -f "$made"
        partial="$made"
        build_root "$suite" "$arch" "$made"
        mv "$made" "$cache/$name"
        partial=''

    fi
    [[ "$cache" == "$parent" ]] || exec 8<&-
    tarball="$cache/$name"
}

# build SUITE ARCH: the binary packages of SUITE for ARCH into
# $work/debs/SUITE. The build runs in a root extracted anew, without
# network, as an unprivileged user named after the releaser (sudo's
# SUDO_USER, else "build"), in a directory of its own under /build, with
# the releaser's umask and locale; what must not depend on them is made
# not to (debian/rules).
build() {
    local suite="$1" arch="$2" tarball chroot number user uid dir start=$SECONDS
    root_tarball "$suite" "$arch"
    step "$suite $arch: build root ready in $((SECONDS - start)) s"
    start=$SECONDS
    chroot="$work/root-$suite-$arch"
    mkdir "$chroot"
    in_background tar -C "$chroot" -xf "$tarball"
    user="${SUDO_USER:-build}" uid="${SUDO_UID:-1000}"
    [[ "$user" != root && "$uid" != 0 ]] || { user=build uid=1000; }
    chroot "$chroot" useradd --uid "$uid" --user-group --home-dir /nonexistent --no-create-home "$user" ||
        fail "could not add the build user $user ($uid) in the $suite root"
    dir="$(mktemp -d "$chroot/build.XXXXXX")"
    cp "$dsc" "$work/source/sniffer_$version.tar."* "$dir/"
    chown -R "$uid:$uid" "$dir"
    dir="/${dir##*/}"
    number="$(release_number "$suite")"
    # A binary-only changelog entry, as Debian's binNMUs have: the binary
    # packages' version gets the release's suffix, the source stays as it
    # is, and the date is the source's last entry's, so that the build's
    # SOURCE_DATE_EPOCH does not change with the day of the build.
    cat >"$chroot/release-build" <<'EOF'
#!/bin/sh
set -e
version="$1" number="$2" suite="$3" arch="$4"
dpkg-source -x "sniffer_$version.dsc" source >/dev/null
cd source
{
    printf 'sniffer (%s+deb%s) %s; urgency=medium, binary-only=yes\n\n' "$version" "$number" "$suite"
    printf '  * Binary build for Debian %s (%s).\n\n' "$number" "$suite"
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -S Maintainer)" "$(dpkg-parsechangelog -S Date)"
    cat debian/changelog
} >debian/changelog.new
mv debian/changelog.new debian/changelog
exec dpkg-buildpackage --build=any -us -uc -a "$arch"
EOF
    chmod 755 "$chroot/release-build"
    run "$work/build-$suite-$arch.log" unshare --mount --pid --net --fork --kill-child --propagation=private \
        chroot "$chroot" /bin/sh -e -c 'mount -t proc proc /proc && cd "$1" && shift &&
            exec runuser -u "$1" -- env -i PATH=/usr/bin:/bin HOME=/nonexistent LANG="$2" LC_ALL="$3" TZ="$4" \
                DEB_BUILD_OPTIONS=noautodbgsym /release-build "$5" "$6" "$7" "$8"' \
        sh "$dir" "$user" "${LANG:-}" "${LC_ALL:-}" "${TZ:-}" "$version" "$number" "$suite" "$arch"
    mkdir -p "$work/debs/$suite"
    cp "$chroot$dir"/*.deb "$work/debs/$suite/"
    rm -rf --one-file-system "$chroot"
    step "$suite $arch: built in $((SECONDS - start)) s: $(cd "$work/debs/$suite" && ls ./*_"$arch".deb | cut -c3-)"
}

for suite in "${suites[@]}"; do
    for arch in "${archs[@]}"; do build "$suite" "$arch"; done
done

# One repository, laid out as Debian's, made and signed by reprepro; its
# own configuration and database stay in the work directory.
mkdir -p "$work/reprepro/conf" "$work/out"
for suite in "${suites[@]}"; do
    cat <<EOF
Origin: sniffer
Label: sniffer
Codename: $suite
Version: $(release_number "$suite")
Architectures: $(printf '%s ' "${archs[@]}")source
Components: main
Description: sniffer for Debian $(release_number "$suite") ($suite)
SignWith: $fingerprint

EOF
done >"$work/reprepro/conf/distributions"
reprepro=(reprepro --silent --basedir "$work/reprepro" --outdir "$work/out" --section net --priority optional)
for suite in "${suites[@]}"; do
    run "$log" "${reprepro[@]}" includedsc "$suite" "$dsc"
    run "$log" "${reprepro[@]}" includedeb "$suite" "$work/debs/$suite"/*.deb
done
gpg --batch --export "$fingerprint" >"$work/out/sniffer-archive-keyring.gpg"
mv -T "$work/out" "$out"
step "repository in $out, signed by $fingerprint"
