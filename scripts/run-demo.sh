#!/usr/bin/env bash
# Installs what qzjudger needs, builds it and runs it on the bundled demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh build
bash scripts/demo.sh "$PWD/build/qzjudger"
