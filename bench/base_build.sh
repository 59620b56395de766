# Builds older versions of the console beside the current one, so a run can measure them side
# by side. Sourced by scripts/bench.
# shellcheck shell=bash

# "Today's code" in the CPU, latency and start-up ratios: the console before the work on
# polling cost.
BENCH_BASE_COMMIT=092187a
# The window's pixels are compared with this commit's: the same window as the base one with
# the operator-facing changes made since (footer, first focus), drawn by the widgets of old.
# A change to what the window shows moves this to the commit that made it.
BENCH_PIXELS_COMMIT=d15d129

# build_commit ROOT BUILD_DIR COMMIT [TARGET...]: the commit's sources exported with git archive
# (no worktree, nothing left in the repository), with this tree's pixel-state program added,
# and built in release mode (only the targets named, if any); prints its bin folder.
build_commit() {
    local root=$1 dir=$2 wanted=$3
    shift 3
    local commit
    commit=$(git -C "$root" rev-parse --verify --quiet "$wanted^{commit}") || {
        echo "commit $wanted is not in this clone" >&2
        return 1
    }
    if [ "$(cat "$dir/src.commit" 2>/dev/null)" != "$commit" ]; then
        rm -rf "$dir/src" "$dir/build"
        mkdir -p "$dir/src"
        git -C "$root" archive "$commit" | tar -x -C "$dir/src"
        echo "$commit" >"$dir/src.commit"
    fi
    local file
    for file in pixel_states.cpp pixel_states.cmake; do
        cmp -s "$root/bench/$file" "$dir/src/bench/$file" || cp "$root/bench/$file" "$dir/src/bench/$file"
    done
    grep -q 'pixel_states.cmake' "$dir/src/bench/CMakeLists.txt" \
        || echo 'include(pixel_states.cmake)' >>"$dir/src/bench/CMakeLists.txt"
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF -DRELAY_BENCH=ON >/dev/null
    local target_options=()
    for file in "$@"; do target_options+=(--target "$file"); done
    cmake --build "$dir/build" --parallel "$(available_cpus)" "${target_options[@]}" >/dev/null
    echo "$dir/build/bin"
}
