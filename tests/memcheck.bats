#!/usr/bin/env bats
# One capture run under valgrind's memcheck: no invalid access, no use of
# uninitialised memory, no leak but the compiled filter kept by design.

load helpers

@test "a capture run is clean under memcheck" {
    : "${VALGRIND:?set VALGRIND to valgrind (ctest sets it)}" "${VALGRIND_SUPPRESSIONS:?set VALGRIND_SUPPRESSIONS to tests/valgrind.supp}"
    local log="$BATS_TEST_TMPDIR/memcheck.log"
    DEADLINE_SECONDS=30
    learn_hosts
    start_in_lab "$VALGRIND" --error-exitcode=99 --leak-check=full --track-origins=yes \
        --suppressions="$VALGRIND_SUPPRESSIONS" --log-file="$log" "$SNIFFER"
    ping_h2 2
    wait_until at_least_reports 4
    # the capture loop ends when the bridge goes, so the process exits normally
    on lab ip link del "$LAB_BRIDGE"
    wait_for_sniffer_exit
    cat "$log" >&2
    [[ "$STATUS" -eq 2 ]]
    grep -q "ERROR SUMMARY: 0 errors" "$log"
}
