# shellcheck shell=bash
# shellcheck disable=SC2034 # the names are for tests/fleet.bats
# What the fleet's collector holds of a host, and how it is counted: the
# uploader sends again the whole request that was in flight when the
# collector went away, so the collector may hold an entry more than once.
# The copies are alike in the host's boot ID and in both of the entry's
# time stamps, which the collector keeps as the host wrote them; counted
# by these, the collector holds each entry of the host exactly once. For
# tests/fleet.bats, after tests/container.bash.

# The collector's instances: the stock one on port 19532, writing to
# /var/log/journal/remote/, and sniffer-fleet-collector@19533, writing to
# /var/log/journal/remote-19533/; host2 uploads to the second.
declare -g -A HOST_PORT=([host1]=19532 [host2]=19533)
declare -g -A HOST_DIR=([host1]=/var/log/journal/remote [host2]=/var/log/journal/remote-19533)
COLLECTOR_UNITS=(systemd-journal-remote.service sniffer-fleet-collector@19533.service)

# The host's files on the collector: the current one, those archived and
# those set aside after an unclean end, in whichever instance's directory.
host_file() { echo "/var/log/journal/remote*/remote-${HOST_IP[$1]}[.@]*"; }

# keyed: each entry of the journalctl JSON lines read as boot ID, monotonic
# and wall-clock time stamp, then the message, tab-separated.
keyed() { jq -r '[._BOOT_ID, .__MONOTONIC_TIMESTAMP, .__REALTIME_TIMESTAMP, .MESSAGE] | @tsv'; }
# first_copies: the keyed entries with every later copy of one left out.
first_copies() { awk -F '\t' '!seen[$1 FS $2 FS $3]++'; }

# entries_on_host HOST [MATCH...]: the host's namespace entries, keyed.
entries_on_host() {
    in_container "$1" journalctl --namespace=sniffer --output=json --output-fields=_BOOT_ID,MESSAGE "${@:2}" | keyed
}
# entries_on_collector HOST [MATCH...]: the host's namespace entries on
# the collector, keyed, with every copy.
entries_on_collector() {
    in_container collector journalctl --file="$(host_file "$1")" _NAMESPACE=sniffer \
        --output=json --output-fields=_BOOT_ID,MESSAGE "${@:2}" | keyed
}

# The count of the host's distinct entries on the collector, as the docs
# give it.
distinct_on_collector() {
    in_container collector sh -c "journalctl --file='$(host_file "$1")' _NAMESPACE=sniffer --output=json \
        --output-fields=_BOOT_ID | jq -r '[._BOOT_ID, .__MONOTONIC_TIMESTAMP, .__REALTIME_TIMESTAMP] | @tsv' |
        sort -u | wc -l"
}

# The lines of the host's current run of the service, on the host and, each
# once, on the collector.
run_lines_on_host() {
    in_container "$1" journalctl --namespace=sniffer --quiet --output=cat \
        _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)"
}
run_lines_on_collector() {
    entries_on_collector "$1" _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)" | first_copies | cut -f 4
}
run_reports_on_collector() { run_lines_on_collector "$1" | grep -c -x "$REPORT" || true; }
collector_has_reports() { (($(run_reports_on_collector "$1") >= $2)); }

# expect_run_on_collector HOST N: after a sentinel, the collector holds the
# banner and N + 2 reports of the host's current run, in order, each once
# when counted by boot ID and time stamps.
expect_run_on_collector() {
    local expected=$(($2 + 2))
    ping_in "$1" 1
    wait_until collector_has_reports "$1" "$expected"
    diff -u <(banner_and_reports "$expected") <(run_lines_on_collector "$1") || {
        echo "expected the banner and $expected reports of $1's run on the collector" >&2
        return 1
    }
}

# collector_caught_up HOST: the collector holds every entry of the host's
# namespace, in order, once each counted by boot ID and time stamps, and
# no other; COPIES is how many it holds beyond those.
collector_caught_up() {
    entries_on_host "$1" >"$BATS_TEST_TMPDIR/host"
    entries_on_collector "$1" >"$BATS_TEST_TMPDIR/collector"
    first_copies <"$BATS_TEST_TMPDIR/collector" | cmp -s "$BATS_TEST_TMPDIR/host" - || return 1
    COPIES=$(($(wc -l <"$BATS_TEST_TMPDIR/collector") - $(wc -l <"$BATS_TEST_TMPDIR/host")))
}

# expect_history HOST: every entry of the host's namespace is on the
# collector, and the docs' count of distinct entries there is the host's.
expect_history() {
    local entries
    wait_until collector_caught_up "$1" || {
        diff -u "$BATS_TEST_TMPDIR/host" <(first_copies <"$BATS_TEST_TMPDIR/collector") | head -n 20 >&2
        return 1
    }
    entries="$(wc -l <"$BATS_TEST_TMPDIR/host")"
    # the key is one on the host: no two of its entries share it
    [[ "$(cut -f 1-3 "$BATS_TEST_TMPDIR/host" | sort -u | wc -l)" == "$entries" ]]
    [[ "$(distinct_on_collector "$1")" == "$entries" ]] || {
        echo "$1: the docs' count gives $(distinct_on_collector "$1") distinct entries, the host has $entries" >&2
        return 1
    }
    echo "$1: $entries entries in its namespace, $COPIES more copies on the collector" >&3
}

# uploads_failed HOST: how often the host's namespace uploader has said
# that an upload failed, in every boot.
uploads_failed() {
    in_container "$1" journalctl --quiet --output=cat --unit=sniffer-fleet-upload.service | grep -c "^Upload to .* failed" || true
}
