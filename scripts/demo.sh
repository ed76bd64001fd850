#!/usr/bin/env bash
# The bundled demo: builds a small signed RPM repository from the spec files in demo/rpm,
# serves it on 127.0.0.1, and runs "qzjudger --action baseline" in a demo working directory
# with the configuration in demo/config. Then it prepares a few local demo hosts (RPM
# databases under the demo folder, reached through the stand-in collector in collector/),
# runs "qzjudger --action judge" over them, and exports the reports and host information.
#
# Usage: scripts/demo.sh [PATH-TO-QZJUDGER]   (default: build/qzjudger)
# Environment: QZJUDGER_PASSWD (the baseline passphrase; a demo value when unset),
#              QZ_DEMO_DIR (the demo working directory; default build/demo).
# Needs rpmbuild and rpmsign (rpm), createrepo_c (createrepo-c), gpg, wget, gzip, python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/qzjudger}
if [ ! -x "$binary" ]; then
    echo "demo: no qzjudger at $binary; build it first (cmake -S . -B build -G Ninja && ninja -C build)" \
         "or give its path" >&2
    exit 1
fi
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
work=${QZ_DEMO_DIR:-$root/build/demo}
export QZJUDGER_PASSWD=${QZJUDGER_PASSWD:-quzen-demo-passwd}

scratch=$(mktemp -d)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        exec {server_in}>&- 2>/dev/null || true
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    GNUPGHOME=$scratch/gnupg gpgconf --kill all >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "demo: building the repository from demo/rpm"
"$root/tests/support/make_repo.sh" "$scratch/repo" "$root/demo/rpm"

# The server ends when its standard input closes or after ten minutes at most.
mkfifo "$scratch/server-in"
python3 "$root/tests/support/http_server.py" "$scratch/repo/www" 600 <"$scratch/server-in" >"$scratch/port" &
server_pid=$!
exec {server_in}>"$scratch/server-in"
# It prints its port once it listens, however long a loaded machine makes that take.
while [ ! -s "$scratch/port" ] && kill -0 "$server_pid" 2>/dev/null; do
    sleep 0.1
done
port=$(head -n1 "$scratch/port")
url="http://127.0.0.1:$port/"
echo "demo: serving the repository at $url"

# A fresh working directory: the configuration, and nothing else yet.
rm -rf "$work"
mkdir -p "$work/config"
judge_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@REPO_URL@|$url|" -e "s|@SERVER_PORT@|$judge_port|" "$root/demo/config/project.yml" \
    >"$work/config/project.yml"
cp "$root/demo/config/base_rpm_list.json" "$work/config/"
mkdir -m 700 "$scratch/gnupg"

echo "demo: running qzjudger --action baseline in $work"
echo
(cd "$work" && GNUPGHOME=$scratch/gnupg "$binary" --action baseline)
echo
echo "demo: baseline files in $work/repo_base_info:"
ls -l "$work/repo_base_info"
archive=$work/baselined_qzjudger.zip
if [ ! -f "$archive" ]; then
    echo "demo: baselined_qzjudger.zip was not written" >&2
    exit 1
fi
echo "demo: baselined_qzjudger.zip written: $archive ($(stat -c %s "$archive") bytes)"

# The judge run over the demo hosts.
echo
echo "demo: preparing the demo hosts in $work/demo-hosts"
cp -r "$root/collector" "$work/"
bash "$root/scripts/demo-hosts.sh" "$work/demo-hosts" "$scratch/repo/www" "$work/config/base_rpm_list.json" 0.9
run_passwd=demo-run-passwd
echo
echo "demo: running qzjudger --action judge --host_list demo-hosts/host_list.json --passwd ***"
# The stand-in deploy script finds the demo hosts through QZ_DEMO_DIR.
(cd "$work" && QZ_DEMO_DIR="$work/demo-hosts" \
    "$binary" --action judge --host_list demo-hosts/host_list.json --passwd "$run_passwd")
echo
echo "demo: the classes the demo hosts were prepared for:"
cat "$work/demo-hosts/expected_classes.json"
echo
echo "demo: exporting the reports and the host information to $work/exports"
(cd "$work" && "$binary" --action export_report --passwd "$run_passwd" --export_path exports >/dev/null &&
    "$binary" --action export_hostInfo --passwd "$run_passwd" --export_path exports >/dev/null)
for archive in "$work"/exports/*.tar.gz; do
    echo "demo: $archive"
    tar -tzf "$archive" | sed 's/^/    /'
done
