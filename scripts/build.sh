#!/usr/bin/env bash
# Configures and builds qzjudger. Usage: scripts/build.sh [BUILD_DIR] [--configure-only] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
configure_only=false
if [ "${1:-}" = "--configure-only" ]; then
    configure_only=true
    shift
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_WERROR=ON "$@" >/dev/null
if [ "$configure_only" = true ]; then
    exit 0
fi
# Asio/Beast translation units need much compiler memory; do not start more jobs than cores.
ninja -C "$build_dir" -j "$(nproc)"
