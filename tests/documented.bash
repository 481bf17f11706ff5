# shellcheck shell=bash
# The service and journal commands that the docs show, taken from the docs
# as they stand, so that a test runs what a reader types. A block of them is
# marked with its name: in Markdown (README.md, doc/*.md) the fenced block
# after a line
#     <!-- commands: NAME -->
# and in the manual page the .nf block after a line
#     .\" commands: NAME
# service.bats runs them in its container, a machine without udev, and
# vm.bats in its virtual machine, with udev: a command that works on one
# kind of machine only fails on the other. Source this file, then:
#   run_documented NAME CMD...   each block NAME as one script, run by CMD
#                                (which runs its arguments in the machine),
#                                on a deadline, without sudo (the tests run
#                                as root); each one's output is kept in
#                                DOCUMENTED_OUTPUT, by its script
#   run_documented_lines NAME CMD...   the same, each line of the blocks a
#                                command of its own
#   run_documented_together NAME CMD...   the blocks NAME, in the docs'
#                                order, as one script: typed into one shell
#   DOCUMENTED_VALUES[PLACEHOLDER]=VALUE   what the reader types for a
#                                placeholder of the blocks (COLLECTOR-KEY)
#   unmarked_service_commands    the lines of blocks that run systemctl or
#                                journalctl on sniffer's units and that no
#                                marker names

DOCUMENTED_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DOCUMENTED_FILES=(README.md doc/containers.md doc/development.md doc/fleet.md doc/performance.md doc/service.md
    doc/sniffer.8)
# How long a command that follows the journal (-f) is let run, and any other.
DOCUMENTED_FOLLOW_SECONDS=5
DOCUMENTED_DEADLINE_SECONDS=120

# blocks_of FILE: each line of each code block of FILE as
# "NAME<TAB>BLOCK<TAB>LINE", NAME the block's marker or empty, BLOCK its
# number in FILE; a line continued with a backslash is joined to the next,
# and roff's escapes are undone.
blocks_of() {
    awk -v OFS='\t' '
        /^ *<!-- commands: [a-z0-9-]+ -->$/ { name = $3; next }
        /^\.\\" commands: [a-z0-9-]+$/ { name = $3; next }
        /^ *```/ { if (inside) { inside = 0; name = "" } else { inside = 1; block++ } next }
        $0 == ".nf" { inside = 1; block++; next }
        $0 == ".fi" { inside = 0; name = ""; next }
        !inside { next }
        FILENAME ~ /\.8$/ { gsub(/\\-/, "-"); gsub(/\\e/, "\\") }
        /\\$/ { held = held substr($0, 1, length($0) - 1); next }
        { print name, block, held $0; held = "" }' "$DOCUMENTED_DIR/$1"
}

# documented_blocks NAME: each block marked NAME, as one script, the scripts
# ended by NUL, sudo taken out
documented_blocks() {
    local file
    for file in "${DOCUMENTED_FILES[@]}"; do
        blocks_of "$file" | awk -F '\t' -v name="$1" -v file="$file" '
            $1 != name { next }
            $2 != block { if (block != "") printf "%c", 0; block = $2 }
            { print $3 }
            END { if (block != "") printf "%c", 0 }'
    done | sed -E 's/(^ *|[;&|(] *)sudo /\1/g'
}

# documented_commands NAME: the lines of the blocks NAME, each a command of
# its own
documented_commands() { documented_blocks "$1" | tr -d '\0'; }

declare -gA DOCUMENTED_OUTPUT DOCUMENTED_VALUES
# run_documented NAME CMD...: each block NAME as one script, stopping at its
# first failure; run_documented_lines NAME CMD...: each line of the blocks
# NAME as a command of its own
run_documented() { run_each "$@" < <(documented_blocks "$1"); }
run_documented_lines() { run_each "$@" < <(documented_commands "$1" | tr '\n' '\0'); }
run_documented_together() { run_each "$@" < <(documented_commands "$1"; printf '\0'); }
run_each() {
    local name="$1" command status found=0 follows deadline placeholder
    shift
    DOCUMENTED_OUTPUT=()
    while IFS= read -r -d '' command; do
        [[ -n "$command" ]] || continue
        for placeholder in "${!DOCUMENTED_VALUES[@]}"; do
            command="${command//"$placeholder"/"${DOCUMENTED_VALUES[$placeholder]}"}"
        done
        found=1 status=0 follows=0 deadline="$DOCUMENTED_DEADLINE_SECONDS"
        # a command that follows the journal runs until its deadline ends it
        [[ "$command" != *journalctl*\ -f* ]] || follows=1 deadline="$DOCUMENTED_FOLLOW_SECONDS"
        DOCUMENTED_OUTPUT[$command]="$("$@" timeout "$deadline" sh -e -c "$command" 2>&1)" || status=$?
        if ((status != 0)) && ! ((status == 124 && follows)); then
            printf 'the documented commands\n%s\nended with status %s:\n%s\n' "$command" "$status" \
                "${DOCUMENTED_OUTPUT[$command]}" >&2
            return 1
        fi
    done
    ((found)) || { echo "no block of the docs is marked '$name'" >&2; return 1; }
}

# Every line that runs systemctl or journalctl with sniffer's own units as
# words (sniffer, sniffer-poll, sniffer.service, ...) and that stands in no
# marked block, as FILE: LINE; but for the commands that read a collector's
# journal files (doc/fleet.md), which need the fleet.
unmarked_service_commands() {
    local file
    for file in "${DOCUMENTED_FILES[@]}"; do
        blocks_of "$file" | awk -F '\t' -v file="$file" '
            $1 != "" { next }
            # journal files read by path, as on a collector: not here
            $3 ~ /journalctl .*--(file|directory)[= ]/ { next }
            { line = $3; gsub(/(--namespace|_NAMESPACE)=[^ ]*/, "", line) }
            line ~ /(systemctl|journalctl) / && line ~ /[ =](sniffer|sniffer-poll)(\.service)?( |$)/ { print file ": " $3 }'
    done
}

# check_documented_reading UNIT: each command of the block "read" gave
# reports if it reads the namespace sniffer, and systemd's lines about UNIT
# if it reads the system journal.
check_documented_reading() {
    local command output
    for command in "${!DOCUMENTED_OUTPUT[@]}"; do
        output="${DOCUMENTED_OUTPUT[$command]}"
        if [[ "$command" == *--namespace=* ]]; then
            grep -q ": $REPORT\$" <<<"$output" || { printf '%s: no report in:\n%s\n' "$command" "$output" >&2; return 1; }
        fi
        if [[ "$command" != *--namespace=sniffer* ]]; then
            grep -q "Started $1" <<<"$output" || { printf '%s: no "Started %s" in:\n%s\n' "$command" "$1" "$output" >&2; return 1; }
        fi
    done
}
