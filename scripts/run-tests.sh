#!/usr/bin/env bash
# Installs what the build and the tests need, checks the format of the C++ sources and runs
# clang-tidy over them, then builds and runs the whole test suite twice: once as a normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-format.sh
# clang-tidy reads the compile commands of the normal build, configured (not yet built) for it.
bash scripts/build.sh build-test --configure-only -DQZ_BENCH=ON
bash scripts/check-tidy.sh build-test

jobs=$(nproc)
run_suite() {
    local build_dir=$1
    shift
    echo "== building $build_dir"
    bash scripts/build.sh "$build_dir" "$@"
    echo "== testing $build_dir"
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
}

# The benchmarks are built too, so that they keep building with the code they measure.
run_suite build-test -DQZ_BENCH=ON
# The portable (non-SSE2) log-text routine becomes the product's here, so CI builds it with -Werror and runs it.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-test-sanitize -DQZ_SANITIZE=ON -DQZ_PORTABLE_TEXT=ON
echo "== all tests passed (normal and sanitized builds)"
