#!/usr/bin/env bats
# A run normally ends by a signal: it ends by the signal's default action,
# silently, and every report made before it is already in the file.

load helpers

stop_by() {
    local signal="$1"
    learn_hosts
    start_sniffer
    ping_h2 3
    wait_until at_least_reports 6
    kill -s "$signal" "$SNIFFER_PID"
    wait_for_sniffer_exit
    [[ "$STATUS" -eq $((128 + $(kill -l "$signal"))) ]] || { echo "exit status $STATUS" >&2; return 1; }
    diff -u <(banner_and_reports 6) "$OUT"
    [[ ! -s "$ERR" ]]
}

@test "SIGINT ends the capture silently, keeping every report" {
    stop_by INT
}

@test "SIGTERM ends the capture silently, keeping every report" {
    stop_by TERM
}
