#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over every C++ source file under src, JOBS at a time,
# with the compile commands of a configured build folder; prints the findings and fails on any.
#
#   scripts/check-tidy.sh [BUILD_DIR [JOBS]]   (default: build, configured but not necessarily
#                                               built; JOBS: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
jobs=${2:-$(nproc)}
if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "check-tidy: no $build_dir/compile_commands.json: configure that build folder first" \
         "(cmake -S . -B $build_dir -G Ninja)" >&2
    exit 1
fi

# The sources under src by their absolute paths, as the compile commands name them; a
# run-clang-tidy argument is a regular expression.
source_root=$(pwd -P | sed 's/[][\.*^$+?(){}|]/\\&/g')/src/
# The compile commands carry options of g++ that clang does not know (-Wno-restrict).
started=$SECONDS
if ! run-clang-tidy-16 -p "$build_dir" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option \
    "^$source_root" >"$build_dir/clang-tidy.log" 2>&1; then
    grep -E '^/.*: (warning|error): ' "$build_dir/clang-tidy.log" | sort -u >&2 ||
        cat "$build_dir/clang-tidy.log" >&2
    echo "check-tidy: clang-tidy has findings (all its output: $build_dir/clang-tidy.log)" >&2
    exit 1
fi
echo "== clang-tidy finds nothing under src ($((SECONDS - started)) s)"
