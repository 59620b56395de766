#!/usr/bin/env bash
# The exchange engine's cost in two hard cases (bench/line_costs.cpp), for the working tree and
# for a revision to compare with:
#   bench/line_costs.sh [REVISION]     (default: main)
# Each is built with g++ -O2 from its own modbus/ sources, no Qt needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
revision=${1:-main}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # build NAME SOURCE_ROOT
    g++ -std=c++17 -O2 -I"$2" "$root/bench/line_costs.cpp" "$2"/modbus/*.cpp -o "$work/$1"
}

mkdir -p "$work/src"
git -C "$root" archive "$revision" modbus | tar -x -C "$work/src"
build old "$work/src"
build new "$root"
echo "== $revision"
"$work/old"
echo "== working tree"
"$work/new"
