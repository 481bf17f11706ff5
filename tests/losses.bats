#!/usr/bin/env bats
# ICMP frames that the kernel had to drop, because the reports could not
# keep up, are counted: a notice on stderr says how many, and the run goes on.

load helpers

# The frames that the notices so far have said were lost.
told_lost() {
    sed -n -E 's/^Lost ([0-9]+) packets?: .+$/\1/p' "$ERR" | awk '{ n += $1 } END { print n + 0 }'
}
reported_or_told() { (($(reports) + $(told_lost) >= $1)); }
clock_past() { (($(date +%s) > $1)); }

@test "a pipe reader stopped during a flood: every frame is either reported or told lost" {
    learn_hosts
    start_sniffer_into_pipe
    kill -STOP "$READER_PID"
    # the pipe and libpcap's buffer hold far fewer than the flood's frames
    local summary frames
    summary="$(on h1 ping -f -q -n -c 20000 -W 2 "$H2_IP" | grep 'packets transmitted')"
    frames="$(awk '{ print $1 + $4 }' <<<"$summary")"
    kill -CONT "$READER_PID"
    # the sentinel's arrival in a later second than the flood's last frame
    # asks the kernel for its drop count
    wait_until clock_past "$(date +%s)"
    ping_h2 1
    wait_until reported_or_told $((frames + 2))
    echo "frames $frames, reported $(reports), told lost $(told_lost)" >&3
    (($(reports) + $(told_lost) == frames + 2))
    grep -q -E '^Lost [0-9]+ packets?: ' "$ERR"
    run ! grep -v -E '^Lost [0-9]+ packets?: .+$' "$ERR"
    diff -u <(banner_and_reports "$(reports)") "$OUT"
    kill -0 "$SNIFFER_PID"
}
