# The paced-line run of scripts/bench (sourced by it): `scripts/bench --line [RUNS]`.
# shellcheck shell=bash

PACED_BEGIN='<!-- paced line: written by scripts/bench --line -->'
PACED_END='<!-- end of paced line -->'

# The paced-line section of a results file, markers included; nothing when it has none.
paced_section_of() {
    [ -f "$1" ] || return 0
    awk -v begin="$PACED_BEGIN" -v end="$PACED_END" '$0 == begin { keep = 1 } keep { print } $0 == end { keep = 0 }' "$1"
}

without_paced_section() {
    [ -f "$1" ] || return 0
    awk -v begin="$PACED_BEGIN" -v end="$PACED_END" '$0 == begin { skip = 1 } !skip { print } $0 == end { skip = 0 }' "$1"
}

# run_paced_line RUNS WORK BIN ROOT: relay-ctl's scan, read, status and test on a paced line at
# 9600 and 115200 baud; the figures replace the paced-line section of bench/RESULTS.md, which
# goes before the soak section.
run_paced_line() {
    local runs=$1 work=$2 bin=$3 root=$4
    local results="$root/bench/RESULTS.md"
    "$bin/bench-paced-line" "$bin/relay-sim" "$bin/relay-ctl" "$runs" 9600 115200 | tee "$work/paced.txt"
    local section
    section=$(/usr/bin/python3 "$root/bench/paced_table.py" <"$work/paced.txt")
    echo
    echo "$section"
    without_paced_section "$results" >"$work/results-without-paced.md"
    { without_soak_section "$work/results-without-paced.md"; echo; echo "$PACED_BEGIN"; echo "$section"; echo "$PACED_END"; echo
      soak_section_of "$results"; } | cat -s >"$results.new"
    mv "$results.new" "$results"
    echo
    echo "written to the paced-line section of bench/RESULTS.md"
}
