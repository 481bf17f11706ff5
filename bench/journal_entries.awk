# Journal entries in systemd's export format, shaped as sniffer.service's
# reports are in its journal namespace: the fields journald adds to a line
# of a service's standard output, and the message. Variables (-v): host,
# boot, machine, invocation (128-bit IDs in hex) and pid.
#   with count, realtime and monotonic: COUNT entries, 10 µs apart from
#   those time stamps (microseconds), as a backlog;
#   otherwise: for each input line "REALTIME MONOTONIC COUNT", COUNT
#   entries from those time stamps on, 1 µs apart, flushed at once, as a
#   live writer's.
function entry(realtime, monotonic) {
    printf "__REALTIME_TIMESTAMP=%.0f\n__MONOTONIC_TIMESTAMP=%.0f\n", realtime, monotonic
    printf "_BOOT_ID=%s\n_MACHINE_ID=%s\n_HOSTNAME=%s\n_NAMESPACE=sniffer\n", boot, machine, host
    printf "_TRANSPORT=stdout\n_STREAM_ID=%s\nPRIORITY=6\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=sniffer\n", invocation
    printf "_PID=%d\n_UID=61234\n_GID=61234\n_COMM=sniffer\n_EXE=/usr/bin/sniffer\n_CMDLINE=/usr/bin/sniffer\n", pid
    printf "_CAP_EFFECTIVE=2000\n_SYSTEMD_CGROUP=/system.slice/sniffer.service\n_SYSTEMD_UNIT=sniffer.service\n"
    printf "_SYSTEMD_SLICE=system.slice\n_SYSTEMD_INVOCATION_ID=%s\nMESSAGE=Got a packet\n\n", invocation
}
BEGIN {
    if (count != "") {
        for (i = 0; i < count; i++) entry(realtime + 10 * i, monotonic + 10 * i)
        exit
    }
}
{
    for (i = 0; i < $3; i++) entry($1 + i, $2 + i)
    fflush()
}
