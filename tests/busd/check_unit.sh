#!/bin/sh
# Checks relay-busd's systemd unit as systemd reads it:   check_unit.sh UNIT PROGRAM
# The unit's ExecStart is pointed at the program built here, as an instance of it is verified.
# Exit 77 (skipped) when systemd-analyze is missing or cannot run here at all.
set -eu
unit=$1
program=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Whether systemd-analyze works in this container at all, on a unit that cannot be wrong.
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
if ! systemd-analyze verify --man=no "$work/probe.service" >"$work/probe.log" 2>&1; then
    echo "SKIP: systemd-analyze verify cannot run here: $(cat "$work/probe.log")"
    exit 77
fi
grep -q '^ExecStart=/[^ ]*/sbin/relay-busd %i$' "$unit" || { echo "FAIL: the unit does not run relay-busd %i from sbin"; exit 1; }
sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" >"$work/relay-busd@check.service"
if ! systemd-analyze verify --man=no "$work/relay-busd@check.service" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log"
    echo "FAIL: systemd-analyze verify"
    exit 1
fi
# Whatever it warns of counts too.
if [ -s "$work/verify.log" ]; then
    cat "$work/verify.log"
    echo "FAIL: systemd-analyze verify warns"
    exit 1
fi
for setting in Type=notify DynamicUser=yes SupplementaryGroups=dialout 'ExecReload=/bin/kill -HUP $MAINPID'; do
    grep -qxF "$setting" "$unit" || { echo "FAIL: the unit lacks $setting"; exit 1; }
done
echo "the unit verifies"
