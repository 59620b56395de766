# The relay-busd run of scripts/bench (sourced by it): `scripts/bench --busd [EXCHANGES]`.
# shellcheck shell=bash

# The relay-busd measured beside today's: the one before the scheduler's rounds.
BENCH_BUSD_BASE_COMMIT=6b4bf73

# run_busd EXCHANGES WORK BIN ROOT: relay-busd on a paced line to relay-sim's bus of four, at 9600
# and 115200 baud, shared by relay-ctl, mbpoll and pymodbus (peers) and by three clients that keep
# the line full (flood), while it polls the four and a writer switches a channel every 50 ms.
# Each run is made with the base commit's relay-busd and with this one's, one after the other,
# each line led by "base" or "new". Prints one line per run; bench/RESULTS.md's relay-busd section
# is written from them by hand.
run_busd() {
    local exchanges=$1 work=$2 bin=$3 root=$4 baud mode base_bin
    base_bin=$(build_commit "$root" "$root/build/bench-base-busd" "$BENCH_BUSD_BASE_COMMIT" relay-busd)
    for baud in 9600 115200; do
        for mode in peers flood; do
            "$bin/bench-busd" "$bin/relay-sim" "$base_bin/relay-busd" "$bin/relay-ctl" "$root/tests/busd/pymodbus_client.py" \
                "$baud" "$exchanges" "$mode" base
            "$bin/bench-busd" "$bin/relay-sim" "$bin/relay-busd" "$bin/relay-ctl" "$root/tests/busd/pymodbus_client.py" \
                "$baud" "$exchanges" "$mode" new
        done
    done | tee "$work/busd.txt"
}
