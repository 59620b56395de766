# The relay-busd run of scripts/bench (sourced by it): `scripts/bench --busd [EXCHANGES]`.
# shellcheck shell=bash

# run_busd EXCHANGES WORK BIN ROOT: relay-busd on a paced line to relay-sim's bus of four, at 9600
# and 115200 baud, shared by relay-ctl, mbpoll and pymodbus (peers) and by three clients that keep
# the line full (flood), while it polls the four and a writer switches a channel every 50 ms.
# Prints one line per run; bench/RESULTS.md's relay-busd section is written from them by hand.
run_busd() {
    local exchanges=$1 work=$2 bin=$3 root=$4 baud mode
    for baud in 9600 115200; do
        for mode in peers flood; do
            "$bin/bench-busd" "$bin/relay-sim" "$bin/relay-busd" "$bin/relay-ctl" "$root/tests/busd/pymodbus_client.py" \
                "$baud" "$exchanges" "$mode"
        done
    done | tee "$work/busd.txt"
}
