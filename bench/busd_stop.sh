#!/bin/sh
# How long relay-busd takes from SIGTERM to its exit with nothing to end (no pulse), after it has
# run RUN seconds: on relay-sim's bus alone, and with an [mqtt] section and a mosquitto on
# 127.0.0.1. Prints one line per stop: the case and the milliseconds.
#   bench/busd_stop.sh BIN [ROUNDS] [RUN]
set -eu
bin=$1
rounds=${2:-5}
run=${3:-3}
work=$(mktemp -d)
trap 'kill $sim_pid $broker_pid 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin/relay-sim" --pty "$work/bus" --address 1,2 >/dev/null 2>&1 &
sim_pid=$!
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
broker_pid=$!
while [ ! -e "$work/bus" ]; do sleep 0.05; done
base="device = $work/bus
listen = 127.0.0.1:0
stations = ${STATIONS:-1, 2}
poll-ms = 200
"
printf '%s' "$base" >"$work/plain.conf"
printf '%s[mqtt]\nbroker = 127.0.0.1:%s\nnode = stop\n' "$base" "$port" >"$work/mqtt.conf"
export RELAY_BUSD_RUNTIME_DIR="$work"
for case in plain mqtt; do
    i=0
    while [ $i -lt "$rounds" ]; do
        "$bin/relay-busd" --config "$work/$case.conf" 2>"$work/$case.log" &
        pid=$!
        sleep "$run"
        start=$(date +%s%N)
        kill -TERM $pid
        wait $pid || true
        end=$(date +%s%N)
        echo "$case $(( (end - start) / 1000000 )) ms"
        i=$((i + 1))
    done
done
