# The paced-line run of scripts/bench (sourced by it): `scripts/bench --line [RUNS]`.
# shellcheck shell=bash

PACED_BEGIN='<!-- paced line: written by scripts/bench --line -->'
PACED_END='<!-- end of paced line -->'

# The paced-line section of a results file, and the file without it (section_of: bench/soak.sh).
paced_section_of() { section_of "$1" "$PACED_BEGIN" "$PACED_END"; }
without_paced_section() { without_section "$1" "$PACED_BEGIN" "$PACED_END"; }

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
