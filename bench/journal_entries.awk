# Journal entries in systemd's export format, shaped as sniffer.service's
# reports are in its journal namespace: the fields journald adds to a line
# of a service's standard output, and the message. Variables (-v): host,
# boot, machine, invocation (128-bit IDs in hex) and pid.
#   with count, realtime and monotonic: COUNT entries, 10 µs apart from
#   those time stamps (microseconds), as a backlog;
#   otherwise: for each input line "REALTIME MONOTONIC COUNT", COUNT
#   entries from those time stamps on, 1 µs apart, written at once, as a
#   live writer's (with mawk -W interactive, which reads the lines as they
#   come and writes unbuffered).
function entry(realtime, monotonic) {
    return sprintf("__REALTIME_TIMESTAMP=%.0f\n__MONOTONIC_TIMESTAMP=%.0f\n", realtime, monotonic) \
        sprintf("_BOOT_ID=%s\n_MACHINE_ID=%s\n_HOSTNAME=%s\n_NAMESPACE=sniffer\n", boot, machine, host) \
        sprintf("_TRANSPORT=stdout\n_STREAM_ID=%s\nPRIORITY=6\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=sniffer\n", invocation) \
        sprintf("_PID=%d\n_UID=61234\n_GID=61234\n_COMM=sniffer\n_EXE=/usr/bin/sniffer\n_CMDLINE=/usr/bin/sniffer\n", pid) \
        "_CAP_EFFECTIVE=2000\n_SYSTEMD_CGROUP=/system.slice/sniffer.service\n_SYSTEMD_UNIT=sniffer.service\n" \
        sprintf("_SYSTEMD_SLICE=system.slice\n_SYSTEMD_INVOCATION_ID=%s\nMESSAGE=Got a packet\n\n", invocation)
}
BEGIN {
    if (count != "") {
        for (i = 0; i < count; i++) printf "%s", entry(realtime + 10 * i, monotonic + 10 * i)
        exit
    }
}
# one write a batch
{
    batch = ""
    for (i = 0; i < $3; i++) batch = batch entry($1 + i, $2 + i)
    printf "%s", batch
}
