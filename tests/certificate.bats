#!/usr/bin/env bats
# The fleet recipe's make-certificate: the keys and certificates it makes,
# and what a failure says and leaves.

bats_require_minimum_version 1.5.0

MAKE_CERTIFICATE="$(cd "$(dirname "$BATS_TEST_FILENAME")/.." && pwd)/doc/examples/fleet/make-certificate"

setup() { CERTS="$BATS_TEST_TMPDIR/certs"; }

# make_certificate NAME [IP-ADDRESS...]: the script run into CERTS; its status
# and output in status, output and stderr
make_certificate() { run --separate-stderr "$MAKE_CERTIFICATE" "$CERTS" "$@"; }

# The files in CERTS, with their modes, one a line.
listing() { find "$CERTS" -mindepth 1 -printf '%f %m\n' | sort; }

@test "a collector and a host: keys of their own, certificates signed by one authority and naming them" {
    make_certificate journal-collector 198.51.100.1
    [[ "$status" -eq 0 && "$output" == "$CERTS/journal-collector.pem" ]]
    make_certificate host1
    [[ "$status" -eq 0 && "$output" == "$CERTS/host1.pem" ]]
    diff -u - <(listing) <<'END'
ca.key.pem 600
ca.pem 644
host1.key.pem 600
host1.pem 644
journal-collector.key.pem 600
journal-collector.pem 644
END
    openssl verify -CAfile "$CERTS/ca.pem" "$CERTS/journal-collector.pem" "$CERTS/host1.pem"
    openssl x509 -in "$CERTS/journal-collector.pem" -noout -ext subjectAltName | grep -Fx '    DNS:journal-collector, IP Address:198.51.100.1'
    openssl x509 -in "$CERTS/host1.pem" -noout -ext subjectAltName | grep -Fx '    DNS:host1'
}

# expect_failure PATTERN: the run failed, said PATTERN on stderr and
# nothing on stdout
expect_failure() {
    echo "status $status, stderr: $stderr" >&2
    # shellcheck disable=SC2053 # a pattern
    [[ "$status" -eq 1 && -z "$output" && "$stderr" == $1 ]]
}

@test "without openssl: it says so and makes nothing" {
    local bin="$BATS_TEST_TMPDIR/bin"
    mkdir "$bin"
    find /usr/bin /bin -maxdepth 1 ! -name openssl -exec ln -sf {} "$bin" \;
    PATH="$bin" make_certificate host1
    expect_failure "*openssl not found*"
    [[ ! -e "$CERTS" ]]
}

@test "a failing openssl step: it names the step and gives openssl's reason; the directory stays as it was" {
    # a new directory is removed again
    make_certificate host1 not-an-address
    expect_failure "*openssl could not make the key and request of host1:*not-an-address*"
    [[ ! -e "$CERTS" ]]
    # one with an authority keeps just that
    make_certificate host1
    rm "$CERTS/host1.pem" "$CERTS/host1.key.pem"
    local before
    before="$(listing)"
    make_certificate host2 not-an-address
    expect_failure "*openssl could not make the key and request of host2:*"
    diff -u <(echo "$before") <(listing)
    # an authority whose key is broken signs nothing
    echo broken >"$CERTS/ca.key.pem"
    make_certificate host2
    expect_failure "*openssl could not sign the certificate of host2:*"
    diff -u <(echo "$before") <(listing)
}

# The files in CERTS with their contents' checksums, one a line.
contents() { (cd "$CERTS" && find . -type f -printf '%P\n' | sort | xargs sha256sum); }

@test "a name that would overwrite a file, the authority's above all, or is not a plain host name: refused, nothing written, the authority intact" {
    make_certificate host1
    local before
    before="$(contents)"
    # name, status, what it says (DIR: the directory)
    while read -r name expected message; do
        make_certificate "$name"
        echo "name '$name': status $status, stderr: $stderr" >&2
        [[ "$status" -eq "$expected" && -z "$output" && "$stderr" == *"${message//DIR/$CERTS}"* ]]
        diff -u <(echo "$before") <(contents)
        [[ ! -e "$BATS_TEST_TMPDIR/x.pem" && ! -e "$BATS_TEST_TMPDIR/x.key.pem" ]]
    done <<'END'
ca 1 would write DIR/ca.pem, a file of the certificate authority's
ca.key 1 would write DIR/ca.key.pem, a file of the certificate authority's
host1 1 DIR/host1.pem exists already
.hidden 2 '.hidden' is not a host name
../x 2 '../x' is not a host name
a/b 2 'a/b' is not a host name
-x 2 '-x' is not a host name
host1. 2 'host1.' is not a host name
END
    # and a new directory: a name that is the authority's makes no directory
    CERTS="$BATS_TEST_TMPDIR/new"
    make_certificate ca
    [[ "$status" -eq 1 && ! -e "$CERTS" ]]
    CERTS="$BATS_TEST_TMPDIR/certs"
    # the authority still signs, and what it signed verifies
    make_certificate host2.example.org
    [[ "$status" -eq 0 && "$output" == "$CERTS/host2.example.org.pem" ]]
    openssl verify -CAfile "$CERTS/ca.pem" "$CERTS/host1.pem" "$CERTS/host2.example.org.pem"
}

# serial NAME: the serial number of CERTS/NAME.pem
serial() { openssl x509 -in "$CERTS/$1.pem" -noout -serial; }

@test "runs side by side: two first runs into a new directory both succeed with one authority, and every certificate has a serial of its own" {
    # both make the directory and want an authority
    "$MAKE_CERTIFICATE" "$CERTS" first &
    "$MAKE_CERTIFICATE" "$CERTS" second &
    wait %1 && wait %2
    # and four more into the directory that has one
    local n pids=()
    for n in h1 h2 h3 h4; do
        "$MAKE_CERTIFICATE" "$CERTS" "$n" &
        pids+=($!)
    done
    for n in "${pids[@]}"; do wait "$n"; done
    local names=(first second h1 h2 h3 h4)
    for n in "${names[@]}"; do openssl verify -CAfile "$CERTS/ca.pem" "$CERTS/$n.pem"; done
    diff -u <(for n in "${names[@]}"; do serial "$n"; done | sort -u | wc -l) <(echo "${#names[@]}")
    # nothing of a run is left beside what it made
    diff -u <(find "$CERTS" -mindepth 1 -name '.*') /dev/null
}
