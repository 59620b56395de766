# Builds the console as it was before the performance work, beside the current one, so a
# run can measure both side by side. Sourced by scripts/bench.
# shellcheck shell=bash

# The commit whose console is "today's code" in the ratios.
BENCH_BASE_COMMIT=092187a

# build_base_console ROOT BUILD_DIR: the base commit's sources exported with git archive
# (no worktree, nothing left in the repository), with this tree's pixel-state program
# added, and built in release mode; prints its bin folder.
build_base_console() {
    local root=$1 dir=$2
    local commit
    commit=$(git -C "$root" rev-parse --verify --quiet "$BENCH_BASE_COMMIT^{commit}") || {
        echo "the base commit $BENCH_BASE_COMMIT is not in this clone" >&2
        return 1
    }
    if [ "$(cat "$dir/src.commit" 2>/dev/null)" != "$commit" ]; then
        rm -rf "$dir/src"
        mkdir -p "$dir/src"
        git -C "$root" archive "$commit" | tar -x -C "$dir/src"
        echo "$commit" >"$dir/src.commit"
    fi
    # The pixel-state program is shot against the base window too.
    local file
    for file in pixel_states.cpp pixel_states.cmake; do
        cmp -s "$root/bench/$file" "$dir/src/bench/$file" || cp "$root/bench/$file" "$dir/src/bench/$file"
    done
    grep -q 'pixel_states.cmake' "$dir/src/bench/CMakeLists.txt" \
        || echo 'include(pixel_states.cmake)' >>"$dir/src/bench/CMakeLists.txt"
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF -DRELAY_BENCH=ON >/dev/null
    local jobs
    jobs=$(nproc)
    [ "$jobs" -gt 4 ] && jobs=4
    cmake --build "$dir/build" --parallel "$jobs" >/dev/null
    echo "$dir/build/bin"
}
