#!/bin/sh
# Runs the commands the README and the man pages show, as written, with the programs from the
# PATH and a fresh home:   check_documented_commands.sh SOURCE_DIR BIN_DIR
# Their /tmp paths are moved into a scratch folder.
set -eu
source_dir=$1
export PATH="$2:$PATH"
work=$(mktemp -d)
sim=
cleanup() { [ -z "$sim" ] || kill "$sim" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME=
mkdir -p "$HOME"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The indented block after a line that starts with $2 in file $1, /tmp moved into the scratch folder.
readme_block() {
    awk -v start="$2" 'index($0, start) == 1 { found = 1; next }
                       found && /^    / { sub(/^    /, ""); print; seen = 1; next }
                       found && seen { exit }' "$1" | sed "s|/tmp/|$work/|g"
}
# The lines between .nf and .fi under the section $2 of man page $1, unescaped.
man_example() {
    awk -v section=".SH $2" '$0 == section { found = 1; next }
                             found && /^\.SH/ { exit }
                             found && $0 == ".nf" { inside = 1; next }
                             found && $0 == ".fi" { inside = 0; next }
                             inside' "$1" | sed -e 's/\\-/-/g' -e "s|/tmp/|$work/|g"
}
wait_for() { for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
stop_sim() { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; sim=; }

# README: try relay-ctl without hardware.
block=$(readme_block "$source_dir/README.md" "Try it without hardware")
[ "$(printf '%s\n' "$block" | wc -l)" -eq 3 ] || fail "README's try-it block has changed: $block"
eval "$(printf '%s\n' "$block" | sed -n 1p | sed 's/&[[:space:]]*$/\& sim=$!/')"
wait_for "$work/bus" || fail "relay-sim made no $work/bus"
scan=$(eval "$(printf '%s\n' "$block" | sed -n 2p)") || fail "the README's scan failed"
for address in 3 7 12; do
    printf '%s\n' "$scan" | grep -qw "$address" || fail "the README's scan did not find $address: $scan"
done
status=0
eval "$(printf '%s\n' "$block" | sed -n 3p | sed 's/#.*//')" >/dev/null 2>&1 || status=$?
[ "$status" -eq 4 ] || fail "the README's address command exited $status, not 4"
stop_sim

# relay-sim(1): a fresh account, no settings folder yet.
example=$(man_example "$source_dir/packaging/relay-sim.1" EXAMPLE)
eval "$(printf '%s\n' "$example" | sed 's/&[[:space:]]*$/\& sim=$!/')" || fail "relay-sim(1)'s example failed"
wait_for "$work/relay.pty" || fail "relay-sim(1)'s example made no link"
grep -qx "COM1=$work/relay.pty" "$HOME/.config/relay-console/comm.ports" \
    || fail "relay-sim(1)'s example wrote no comm.ports line"
relay-ctl --port "$work/relay.pty" status >/dev/null || fail "the example's line does not answer"
stop_sim

[ "$failed" -eq 0 ] && echo "the documented commands work as written"
exit "$failed"
