# The soak run of scripts/bench (sourced by it): `scripts/bench --soak MINUTES`.
# shellcheck shell=bash

SOAK_BEGIN='<!-- soak: written by scripts/bench --soak -->'
SOAK_END='<!-- end of soak -->'

# section_of FILE BEGIN END: the section between the two marker lines, markers included;
# nothing when the file has none. without_section FILE BEGIN END: the file without it.
section_of() {
    [ -f "$1" ] || return 0
    awk -v begin="$2" -v end="$3" '$0 == begin { keep = 1 } keep { print } $0 == end { keep = 0 }' "$1"
}

without_section() {
    [ -f "$1" ] || return 0
    awk -v begin="$2" -v end="$3" '$0 == begin { skip = 1 } !skip { print } $0 == end { skip = 0 }' "$1"
}

soak_section_of() { section_of "$1" "$SOAK_BEGIN" "$SOAK_END"; }
without_soak_section() { without_section "$1" "$SOAK_BEGIN" "$SOAK_END"; }

# run_soak MINUTES WORK BIN ROOT: the console polls relay-sim for MINUTES, its traffic logged to
# a capped file, then loses its device 50 times; the figures replace the soak section of bench/RESULTS.md.
run_soak() {
    local minutes=$1 work=$2 bin=$3 root=$4
    local results="$root/bench/RESULTS.md"
    local soak_log_max=1048576 # the traffic log, capped well below what the run writes
    [ "$minutes" -ge 3 ] 2>/dev/null || { echo "scripts/bench --soak MINUTES: at least 3 minutes" >&2; return 2; }
    mkdir -p "$work/soak"
    echo "soak: $minutes minutes of polling at $interval_ms ms, then 50 device losses (about $((minutes + 3)) minutes)"
    if ! "$bin/bench-console" soak --simulator "$bin/relay-sim" --work "$work/soak" --minutes "$minutes" \
        --cycles 50 --interval "$interval_ms" --baud "$baud" --log "$work/soak/traffic.log" --log-max "$soak_log_max" \
        >"$work/soak/soak.txt" 2>"$work/soak/soak.err"; then
        echo "the soak run failed:" >&2
        grep -v XDG_RUNTIME_DIR "$work/soak/soak.err" >&2 || true
        tail -n 5 "$work/soak/soak.txt" >&2
        return 1
    fi
    rm -rf "$root/build/soak" && cp -r "$work/soak" "$root/build/soak" # the raw figures and logs, kept
    local section
    section=$(/usr/bin/python3 "$root/bench/soak_table.py" "$work/soak" --minutes "$minutes" \
        --interval "$interval_ms" --baud "$baud" --log-max "$soak_log_max")
    echo
    echo "$section"
    { without_soak_section "$results"; echo; echo "$SOAK_BEGIN"; echo "$section"; echo "$SOAK_END"; } \
        | cat -s >"$results.new"
    mv "$results.new" "$results"
    echo
    echo "written to the soak section of bench/RESULTS.md"
}
