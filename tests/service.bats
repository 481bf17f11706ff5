#!/usr/bin/env bats
# The Debian package's service under a real systemd: the package installed,
# upgraded, removed and purged in a pristine Debian machine booted in a
# container, with the bridge and two hosts made inside it. The tests run in
# order, one life of the service.

load helpers
load container

DEADLINE_SECONDS=30

setup_file() {
    local version next
    local packages="$BATS_FILE_TMPDIR/packages"
    mkdir -p "$packages/next"
    DEB="$("$TESTS_DIR/../scripts/package.sh" "$packages")"
    # the same sources at a higher version, to upgrade to
    version="$(dpkg-deb -f "$DEB" Version)"
    next="$packages/next/src"
    mkdir "$next"
    tar -C "$TESTS_DIR/.." --exclude='./build*' --exclude=./.git -cf - . | tar -C "$next" -xf -
    { printf 'sniffer (%s+next) unstable; urgency=medium\n\n  * Upgrade test.\n\n -- %s  %s\n\n' \
        "$version" "$(dpkg-deb -f "$DEB" Maintainer)" "$(date -R)"; cat "$next/debian/changelog"; } \
        >"$next/debian/changelog.new"
    mv "$next/debian/changelog.new" "$next/debian/changelog"
    NEXT_DEB="$("$next/scripts/package.sh" "$packages/next")"
    export DEB NEXT_DEB

    export CONTAINER_STATE="$BATS_FILE_TMPDIR/containers"
    export ROOT="$BATS_FILE_TMPDIR/root"
    # shellcheck disable=SC2046 # one package a word
    container_make "$ROOT" systemd systemd-sysv iproute2 iputils-ping $(package_depends "$DEB") || return 1
    install -D -t "$ROOT/root/test" "$DEB" "$NEXT_DEB" "$TESTS_DIR/service-lab" "$TESTS_DIR/../scripts/lab.bash"
    container_boot svc "$ROOT" || { container_remove svc; return 1; }
}

teardown_file() { container_remove svc; }

setup() { :; }
teardown() { :; }

service() { in_container svc systemctl show --property="$1" --value sniffer.service; }
lab() { in_container svc /root/test/service-lab "$@"; }

# The lines that the current run of the service wrote.
run_lines() { in_container svc journalctl --quiet --output=cat _SYSTEMD_INVOCATION_ID="$(service InvocationID)"; }
run_reports() { run_lines | grep -c -x "$REPORT" || true; }
run_has_banner() { [[ "$(run_lines | head -n 1)" == "$BANNER" ]]; }
run_has_at_least_reports() { (($(run_reports) >= $1)); }
restarted_more_than() { (($(service NRestarts) > $1)); }
last_run_exited_with() { [[ "$(service ExecMainCode)" == 1 && "$(service ExecMainStatus)" == "$1" ]]; }

ping_h2_in_container() { lab on h1 ping -q -n -c "$1" -i 0.2 -W 2 "$H2_IP" >/dev/null; }

# expect_run_reports N: as expect_reports, in the journal of the current run.
expect_run_reports() {
    local expected=$(($1 + 2))
    ping_h2_in_container 1
    wait_until run_has_at_least_reports "$expected"
    diff -u <(banner_and_reports "$expected") <(run_lines)
}

@test "installed, the service is enabled and started; with no bridge it exits 2 and is restarted" {
    in_container svc dpkg -i "/root/test/$(basename "$DEB")"
    [[ "$(in_container svc systemctl is-enabled sniffer.service)" == enabled ]]
    wait_until restarted_more_than 1
    wait_until last_run_exited_with 2
    # every run wrote its one diagnostic and nothing else
    local lines
    lines="$(in_container svc journalctl --quiet --output=cat _SYSTEMD_UNIT=sniffer.service)"
    [[ "$(wc -l <<<"$lines")" -ge 2 ]]
    run ! grep -v "^Couldn't open device: $LAB_BRIDGE: " <<<"$lines"
}

@test "once the bridge exists, the journal shows the banner and one report per ICMP frame" {
    lab up
    wait_until run_has_banner
    ping_h2_in_container 1
    ping_h2_in_container 3
    expect_run_reports 8
}

run_reported_or_told() { (($(run_reports) + $(run_lines | told_lost) >= $1)); }
journal_kib() { in_container svc du -s -k /var/log/journal /run/log/journal 2>/dev/null | awk '{ n += $1 } END { print n }'; }

@test "a ping flood: every report reaches the journal or is told lost, none is suppressed" {
    local before frames journal_kib
    before="$(run_reports)"
    journal_kib="$(journal_kib)"
    frames="$(lab on h1 ping -f -q -n -c 30000 -W 2 "$H2_IP" | flood_frames)"
    wait_for_next_second
    ping_h2_in_container 1
    wait_until run_reported_or_told $((before + frames + 2))
    local lost
    lost="$(run_lines | told_lost)"
    (($(run_reports) - before + lost == frames + 2))
    local suppressed
    suppressed="$(in_container svc journalctl --quiet --output=cat | grep 'Suppressed .* sniffer\.service' || true)"
    [[ -z "$suppressed" ]] || { echo "journald: $suppressed" >&2; return 1; }
    # how fast the journal took the flood's reports (not the sentinel's), by
    # its own receive times
    in_container svc journalctl --quiet --output=short-unix _SYSTEMD_INVOCATION_ID="$(service InvocationID)" |
        awk -v skip="$before" -v frames="$frames" -v lost="$lost" -v kib=$(($(journal_kib) - journal_kib)) '
            / Got a packet$/ && ++n > skip { t[++k] = $1 }
            END { k -= 2; printf "flood of %d frames: %d reports, %d told lost; the journal took %.0f lines a second, and grew by %d KiB\n",
                frames, k, lost, (k - 1) / (t[k] - t[1]), kib }' >&3
}

@test "the service runs as a user of its own holding CAP_NET_RAW alone" {
    local status
    status="$(in_container svc cat "/proc/$(service MainPID)/status")"
    grep -E '^Uid:' <<<"$status" | grep -qv -w 0
    for set in CapInh CapPrm CapEff CapBnd CapAmb; do
        grep -qx "$set:[[:space:]]*0000000000002000" <<<"$status" # bit 13, CAP_NET_RAW
    done
    grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status"
}

@test "nothing but its private /tmp and /var/tmp is writable in the service's sandbox" {
    # the service's own unit, with a command that lists what it can write
    in_container svc sed -e 's|^ExecStart=.*|ExecStart=-/usr/bin/find / -path /proc -prune -o -writable ( -type d -o -type f ) -print|' \
        -e 's|^Restart=.*|Restart=no|' -e 's|^\[Service\]$|[Service]\nType=oneshot|' -e 's|^StandardOutput=.*|StandardOutput=truncate:/root/test/writable|' \
        /lib/systemd/system/sniffer.service >"$ROOT/etc/systemd/system/sniffer-probe.service"
    in_container svc systemctl daemon-reload
    in_container svc systemctl start sniffer-probe.service
    rm "$ROOT/etc/systemd/system/sniffer-probe.service"
    in_container svc systemctl daemon-reload
    diff -u <(printf '%s\n' /tmp /var/tmp) <(sort "$ROOT/root/test/writable")
}

@test "deleting the bridge ends the run with the capture diagnostic; once it is back, capture resumes" {
    local before
    before="$(service NRestarts)"
    in_container svc ip link del "$LAB_BRIDGE"
    wait_until restarted_more_than "$before"
    in_container svc journalctl --quiet --output=cat _SYSTEMD_UNIT=sniffer.service |
        grep -q "^Couldn't capture packets: "
    lab down
    lab up
    wait_until run_has_banner
    ping_h2_in_container 1
    expect_run_reports 2
}

@test "an upgrade restarts the running service" {
    local before
    before="$(service InvocationID)"
    in_container svc dpkg -i "/root/test/$(basename "$NEXT_DEB")"
    [[ "$(in_container svc dpkg-query -W -f='${Version}' sniffer)" == *+next ]]
    [[ "$(service InvocationID)" != "$before" ]]
    wait_until run_has_banner
    ping_h2_in_container 1
    expect_run_reports 2
}

@test "systemctl stop ends the service by its signal, every report before it in the journal" {
    local run_id
    ping_h2_in_container 2
    wait_until run_has_at_least_reports 4
    run_id="$(service InvocationID)"
    in_container svc systemctl stop sniffer.service
    [[ "$(service ActiveState)" == inactive ]]
    # success, not a timeout ended by SIGKILL: SIGTERM ended it at once
    [[ "$(service Result)" == success ]]
    diff -u <(banner_and_reports 4) \
        <(in_container svc journalctl --quiet --output=cat _SYSTEMD_INVOCATION_ID="$run_id")
}

@test "remove stops the service; purge leaves nothing of it behind" {
    in_container svc systemctl start sniffer.service
    wait_until run_has_banner
    in_container svc dpkg --remove sniffer
    [[ "$(service ActiveState)" == inactive ]]
    run ! in_container svc pgrep -x sniffer
    in_container svc dpkg --purge sniffer
    [[ "$(service LoadState)" == not-found ]]
    diff -u /dev/null <(in_container svc find / -xdev -path /root/test -prune -o -name '*sniffer*' -print)
}
