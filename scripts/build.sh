#!/usr/bin/env bash
# Configures and builds qzjudger. Usage: scripts/build.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_WERROR=ON "$@" >/dev/null
# Asio/Beast translation units need much compiler memory; do not start more jobs than cores.
ninja -C "$build_dir" -j "$(nproc)"
