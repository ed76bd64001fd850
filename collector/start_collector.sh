#!/usr/bin/env bash
# DEMO STAND-IN for the real collector start script (see collector/README.md).
#
#   start_collector.sh INSTALL_DIR
#
# Runs the collector payload that the deploy script copied into INSTALL_DIR, with the settings
# it wrote there (collector.json). The collector posts one report and ends.
set -euo pipefail

readonly install_dir="${1:?usage: start_collector.sh INSTALL_DIR}"
readonly config="$install_dir/collector.json"
[[ -f "$config" ]] || { echo "start_collector: missing $config"; exit 1; }

payload="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["payload"])' "$config")"
[[ "$payload" == collector_aarch64 || "$payload" == collector_x86_64 ]] || {
    echo "start_collector: unknown payload $payload"
    exit 1
}
exec "$install_dir/$payload" --config "$config"
