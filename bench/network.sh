# The network run of scripts/bench (sourced by it): `scripts/bench --network`.
# shellcheck shell=bash

NETWORK_BEGIN='<!-- network: written by scripts/bench --network -->'
NETWORK_END='<!-- end of network -->'

# The network section of a results file, and the file without it (section_of: bench/soak.sh).
network_section_of() { section_of "$1" "$NETWORK_BEGIN" "$NETWORK_END"; }
without_network_section() { without_section "$1" "$NETWORK_BEGIN" "$NETWORK_END"; }

# run_network WORK BIN ROOT QUICK: the port component against relay-sim on a pseudo-terminal
# and behind both kinds of TCP gateway on 127.0.0.1, interleaved; the figures replace the
# network section of bench/RESULTS.md unless QUICK is 1.
run_network() {
    local work=$1 bin=$2 root=$3 quick=$4
    local results="$root/bench/RESULTS.md" rounds=3 exchanges=1000 seconds=20
    [ "$quick" -eq 1 ] && rounds=1 exchanges=50 seconds=2
    echo "network: $rounds rounds of $exchanges round trips and ${seconds} s of polling at $interval_ms ms, pty / tcp / modbus-tcp interleaved"
    if ! "$bin/bench-network" --sim "$bin/relay-sim" --rounds "$rounds" --exchanges "$exchanges" --seconds "$seconds" \
        --interval "$interval_ms" --baud "$baud" >"$work/network.txt" 2>"$work/network.err"; then
        echo "the network run failed:" >&2
        cat "$work/network.err" >&2
        return 1
    fi
    local section
    section=$(/usr/bin/python3 "$root/bench/network_table.py" "$work/network.txt" --interval "$interval_ms" --baud "$baud")
    echo
    echo "$section"
    [ "$quick" -eq 1 ] && return 0
    { without_network_section "$results"; echo; echo "$NETWORK_BEGIN"; echo "$section"; echo "$NETWORK_END"; } \
        | cat -s >"$results.new"
    mv "$results.new" "$results"
    echo
    echo "written to the network section of bench/RESULTS.md"
}
