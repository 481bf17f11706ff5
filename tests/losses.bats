#!/usr/bin/env bats
# ICMP frames that the kernel had to drop, because the reports could not
# keep up, are counted: a notice on stderr says how many, and the run goes on.

load helpers

reported_or_told() { (($(reports) + $(told_lost <"$ERR") >= $1)); }

@test "a pipe reader stopped during a flood: every frame is either reported or told lost" {
    learn_hosts
    start_sniffer_into_pipe
    kill -STOP "$READER_PID"
    # the pipe and libpcap's buffer hold far fewer than the flood's frames
    local frames
    frames="$(on h1 ping -f -q -n -c 20000 -W 2 "$H2_IP" | flood_frames)"
    kill -CONT "$READER_PID"
    wait_for_next_second
    ping_h2 1
    wait_until reported_or_told $((frames + 2))
    echo "frames $frames, reported $(reports), told lost $(told_lost <"$ERR")" >&3
    (($(reports) + $(told_lost <"$ERR") == frames + 2))
    grep -q -E '^Lost [0-9]+ packets?: ' "$ERR"
    run ! grep -v -E '^Lost [0-9]+ packets?: .+$' "$ERR"
    diff -u <(banner_and_reports "$(reports)") "$OUT"
    kill -0 "$SNIFFER_PID"
}
