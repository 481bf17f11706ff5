# shellcheck shell=bash
# shellcheck disable=SC2034 # the names are for tests/fleet.bats
# What the fleet's collector holds of a host. The uploader sends again the
# whole request that was in flight when the collector went away, and the
# last entry the collector confirmed whenever it starts from its saved
# state (the host's boot, a restart, a reconnection), so the collector may
# hold entries a second time: copies alike in every field to entries
# already there. journald gives every line it reads at once the same
# time stamps, so a copy is also alike to the reports made with it: it
# cannot be told apart. What holds, and what the tests check: the
# collector holds the host's entries in order, and besides them only such
# copies; and the moments at which the host wrote (boot ID and time stamps,
# which journal-remote keeps as the host wrote them) are exactly the
# host's. For tests/fleet.bats, after tests/container.bash.

# The collector's instances: the stock one on port 19532, writing to
# /var/log/journal/remote/, and sniffer-fleet-collector@19533, writing to
# /var/log/journal/remote-19533/; host2 uploads to the second.
declare -g -A HOST_PORT=([host1]=19532 [host2]=19533)
declare -g -A HOST_DIR=([host1]=/var/log/journal/remote [host2]=/var/log/journal/remote-19533)
COLLECTOR_SERVICES=(systemd-journal-remote.service sniffer-fleet-collector@19533.service)
COLLECTOR_SOCKETS=(systemd-journal-remote.socket sniffer-fleet-collector@19533.socket)

# The host's files on the collector: the current one, those archived and
# those set aside after an unclean end, in whichever instance's directory.
host_file() { echo "/var/log/journal/remote*/remote-${HOST_IP[$1]}[.@]*"; }

# keyed: each entry of the journalctl JSON lines read as boot ID, monotonic
# and wall-clock time stamp, then the message, tab-separated.
keyed() { jq -r '[._BOOT_ID, .__MONOTONIC_TIMESTAMP, .__REALTIME_TIMESTAMP, .MESSAGE] | @tsv'; }

# entries_on_host HOST [MATCH...]: the host's namespace entries, keyed.
entries_on_host() {
    in_container "$1" journalctl --namespace=sniffer --output=json --output-fields=_BOOT_ID,MESSAGE "${@:2}" | keyed
}
# entries_on_collector HOST [MATCH...]: the host's namespace entries on
# the collector, keyed, copies and all, read file by file, the files in
# the order of their entries. journalctl reading several files at once shows
# entries alike in every field once when they sit in files of different
# sequence number IDs, as a host's files in two instances' directories do.
entries_on_collector() {
    local file n=0
    for file in $(in_container collector sh -c "ls -d $(host_file "$1") 2>/dev/null"); do
        n=$((n + 1))
        in_container collector journalctl --file="$file" _NAMESPACE=sniffer \
            --output=json --output-fields=_BOOT_ID,MESSAGE "${@:2}" | keyed >"$BATS_TEST_TMPDIR/file.$n"
    done
    for ((; n > 0; n--)); do
        [[ ! -s "$BATS_TEST_TMPDIR/file.$n" ]] ||
            echo "$(head -n 1 "$BATS_TEST_TMPDIR/file.$n" | cut -f 3) $(tail -n 1 "$BATS_TEST_TMPDIR/file.$n" | cut -f 3) $n"
    done | sort -n -k 1,1 -k 2,2 | while read -r _ _ n; do cat "$BATS_TEST_TMPDIR/file.$n"; done
}

# copies SENT RECEIVED: how many entries RECEIVED holds beyond those of
# SENT, if it holds SENT in order and each other entry is a copy of one of
# SENT's before it; fails otherwise.
copies() {
    awk 'NR == FNR { sent[++n] = $0; next }
        i < n && $0 == sent[i + 1] { seen[$0]; i++; next }
        $0 in seen { c++; next }
        { bad = 1; exit }
        END { if (bad || i != n) exit 1; print c + 0 }' "$1" "$2"
}

# The moments at which the host wrote entries of its namespace, counted on
# the collector by doc/fleet.md's block, which counts host1's: for another
# host, its address in place of host1's.
moments_on_collector() {
    DOCUMENTED_VALUES=(["${HOST_IP[host1]}"]="${HOST_IP[$1]}")
    run_documented count-moments in_container collector
    echo "${DOCUMENTED_OUTPUT[*]}"
}

# The lines of the host's current run of the service, on the host; the
# reports of the run on the collector, copies and all.
run_lines_on_host() {
    in_container "$1" journalctl --namespace=sniffer --quiet --output=cat \
        _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)"
}
run_reports_on_collector() {
    entries_on_collector "$1" _SYSTEMD_INVOCATION_ID="$(service "$1" InvocationID)" | cut -f 4 |
        grep -c -x "$REPORT" || true
}
collector_has_reports() { (($(run_reports_on_collector "$1") >= $2)); }
host_has_reports() { (($(run_lines_on_host "$1" | grep -c -x "$REPORT") >= $2)); }

# arrived HOST FILE [MATCH...]: the collector holds the host's entries
# (those of MATCH) in order, with copies at most; FILE gets the host's and
# COPIES the count of copies.
arrived() {
    entries_on_host "$1" "${@:3}" >"$2"
    entries_on_collector "$1" "${@:3}" >"$BATS_TEST_TMPDIR/collector"
    COPIES="$(copies "$2" "$BATS_TEST_TMPDIR/collector")"
}
arrival_failed() {
    echo "$1's entries on the collector, against the host's:" >&2
    diff -u "$2" "$BATS_TEST_TMPDIR/collector" | head -n 30 >&2
    return 1
}

# expect_run_on_collector HOST N: after a sentinel, the host's current run
# is the banner and N + 2 reports, and the collector holds it in order,
# with copies at most.
expect_run_on_collector() {
    local expected=$(($2 + 2)) invocation
    invocation="_SYSTEMD_INVOCATION_ID=$(service "$1" InvocationID)"
    ping_in "$1" 1
    wait_until host_has_reports "$1" "$expected"
    diff -u <(banner_and_reports "$expected") <(run_lines_on_host "$1")
    wait_until arrived "$1" "$BATS_TEST_TMPDIR/run" "$invocation" ||
        arrival_failed "$1" "$BATS_TEST_TMPDIR/run"
    echo "$1: its run of $expected reports on the collector, with $COPIES copies" >&3
}

# expect_history HOST: every entry of the host's namespace is on the
# collector in order, with copies at most, and the docs' count of the
# moments they were written at is the host's.
expect_history() {
    local moments
    wait_until arrived "$1" "$BATS_TEST_TMPDIR/host" || arrival_failed "$1" "$BATS_TEST_TMPDIR/host"
    moments="$(cut -f 1-3 "$BATS_TEST_TMPDIR/host" | sort -u | wc -l)"
    # the docs' count of the host's reports, on the host, is its namespace's
    DOCUMENTED_VALUES=()
    run_documented count-host in_container "$1"
    [[ "${DOCUMENTED_OUTPUT[*]}" == "$(cut -f 4 "$BATS_TEST_TMPDIR/host" | grep -c -x "$REPORT")" ]] || {
        echo "$1: the docs' count gives ${DOCUMENTED_OUTPUT[*]} reports on the host, its namespace holds $(cut -f 4 "$BATS_TEST_TMPDIR/host" | grep -c -x "$REPORT")" >&2
        return 1
    }
    [[ "$(moments_on_collector "$1")" == "$moments" ]] || {
        echo "$1: the docs' count gives $(moments_on_collector "$1") moments on the collector, the host has $moments" >&2
        return 1
    }
    echo "$1: $(wc -l <"$BATS_TEST_TMPDIR/host") entries in its namespace at $moments moments; $COPIES copies on the collector" >&3
}

# uploads_failed HOST: how often the host's namespace uploader has said
# that an upload failed, in every boot.
uploads_failed() {
    in_container "$1" journalctl --quiet --output=cat --unit=sniffer-fleet-upload.service | grep -c "^Upload to .* failed" || true
}
