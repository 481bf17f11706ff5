# shellcheck shell=bash
# The processes of a run, found by their parents, for scripts/test.sh and
# its tests. Source this file, then:
#   descendants PID    PID and the processes below it, PID first, each as
#                      "PID START-TIME" (the start time, in clock ticks
#                      since boot, tells a process from a later one that
#                      got its id), one a line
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
