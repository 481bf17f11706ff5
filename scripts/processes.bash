# shellcheck shell=bash
# The processes of a run, found by their parents, for scripts/test.sh and
# its tests, and a command waited for as in the foreground. Source this
# file, then:
#   descendants PID    PID and the processes below it, PID first, each as
#                      "PID START-TIME" (the start time, in clock ticks
#                      since boot, tells a process from a later one that
#                      got its id), one a line
#   in_foreground CMD... CMD, waited for also when this shell gets SIGTERM
descendants() {
    local -A children=()
    local stat pid ppid rest fields queue=("$1")
    for stat in /proc/[0-9]*/stat; do
        read -r pid rest 2>/dev/null <"$stat" || continue
        # the fields after the command's name, which may hold spaces
        rest="${rest##*) }"
        read -r _ ppid _ <<<"$rest"
        children[$ppid]+=" $pid"
    done
    while ((${#queue[@]} > 0)); do
        pid="${queue[0]}"
        queue=("${queue[@]:1}")
        if read -r rest 2>/dev/null <"/proc/$pid/stat"; then
            read -r -a fields <<<"${rest##*) }"
            echo "$pid ${fields[19]}"
        fi
        # shellcheck disable=SC2206 # one id a word
        queue+=(${children[$pid]:-})
    done
}

# in_foreground CMD...: CMD, waited for as a command in the foreground is,
# with this shell's standard input and a Ctrl-C reaching it; but a SIGTERM
# to this shell is passed on to CMD, which is waited for still (so that
# scripts/install-deps.sh lets a dpkg at work finish), and then ends this
# shell with status 143. Its status is CMD's.
in_foreground() {
    local pid status=0
    env --default-signal=INT "$@" <&0 &
    pid=$!
    IN_FOREGROUND_TERM=0
    # shellcheck disable=SC2064 # this pid, now
    trap "IN_FOREGROUND_TERM=1; kill -TERM $pid 2>/dev/null || true" TERM
    # wait is cut short by the trap: CMD is waited for until it ends
    while kill -0 "$pid" 2>/dev/null; do wait "$pid" 2>/dev/null || true; done
    wait "$pid" || status=$?
    trap - TERM
    ((IN_FOREGROUND_TERM == 0)) || exit 143
    return "$status"
}
