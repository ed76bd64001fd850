#!/usr/bin/env bash
# DEMO STAND-IN for the real collector deployment script. It does not reach any remote host:
# every "host" is a folder on this machine (see collector/README.md), and "installing" means
# copying the collector into that folder and starting it here in the background.
#
#   deploy_collector.sh install INSTALL_PATH MACHINE_INFO SERVER_IP:PORT MD5_AARCH64 MD5_X86_64 \
#                       MD5_BASE_RPM_LIST HOST SSH_PORT USER PASSWORD
#   deploy_collector.sh uninstall INSTALL_PATH HOST SSH_PORT USER PASSWORD
#
# Host folders live in $QZ_DEMO_DIR/hosts/<address> (QZ_DEMO_DIR defaults to ./demo-hosts, taken
# from the working directory of the caller). The password is accepted and never printed, logged
# or handed on.
#
# Exit codes: 0 done; 1 bad arguments; 2 host unknown or unreachable; 3 checksum mismatch;
# 4 the collector could not be installed, started or stopped.
set -euo pipefail

collector_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly demo_dir="${QZ_DEMO_DIR:-$PWD/demo-hosts}"

fail() {
    local status="$1"
    shift
    echo "deploy_collector: $*"
    exit "$status"
}

# The install path is joined under the host folder, so only plain absolute paths made of word
# characters are taken: nothing like ".." may lead out of the host.
check_install_path() {
    [[ "$1" =~ ^(/[A-Za-z0-9_]+)+/?$ ]] || fail 1 "invalid install path: $1"
}

# Demo hosts are loopback addresses with a prepared host folder; anything else cannot be reached.
# Sets host_root (not printed: a failure here must reach the caller's output, not a variable).
find_host() {
    local host="$1" port="$2" octet
    if [[ ! "$host" =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]]; then
        fail 2 "host $host is unreachable (the demo reaches only 127.0.0.0/8)"
    fi
    for octet in "${BASH_REMATCH[@]:1}"; do
        ((10#$octet <= 255)) || fail 2 "host $host is unreachable (not an IPv4 address)"
    done
    local root="$demo_dir/hosts/$host"
    [[ -d "$root/var/lib/rpm" ]] || fail 2 "host $host is unknown (no host folder in $demo_dir/hosts)"
    local expected_port
    expected_port="$(host_setting "$root" ssh_port 22)"
    [[ "$port" == "$expected_port" ]] || fail 2 "cannot connect to $host port $port"
    host_root="$root"
}

# One value of the host's demo settings file etc/qzdemo.json, or the given default.
host_setting() {
    python3 - "$1/etc/qzdemo.json" "$2" "$3" <<'PY'
import json, sys
path, key, default = sys.argv[1:]
try:
    with open(path, encoding="utf-8") as f:
        value = json.load(f).get(key, default)
except FileNotFoundError:
    value = default
print(value)
PY
}

check_md5() {
    local file="$1" expected="$2" actual
    [[ -f "$file" ]] || fail 3 "missing $file"
    actual="$(md5sum <"$file" | cut -d' ' -f1)"
    [[ "$actual" == "$expected" ]] || fail 3 "checksum mismatch for $(basename "$file")"
}

# Whether process $1 runs a program from install folder $2.
runs_from() {
    tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -qF "$2/"
}

# The start time of process $1 (clock ticks since boot, field 22 of its stat): it tells the
# process apart from a later one that gets the same number, and exec does not change it.
start_time() {
    local stat fields
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    read -r -a fields <<<"${stat##*) }"
    printf '%s\n' "${fields[19]}"
}

collector_pid() {
    local pid_file="$1/collector.pid" pid started
    [[ -f "$pid_file" ]] || return 1
    { read -r pid && { read -r started || true; }; } <"$pid_file" || return 1
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    # A pid file can outlive its process and the number be reused: only the process started
    # then (or, for a file without the time, one that runs from this install folder) is ours.
    if [[ -n "${started:-}" ]]; then
        [[ "$(start_time "$pid")" == "$started" ]] || return 1
    else
        runs_from "$pid" "$1" || return 1
    fi
    printf '%s\n' "$pid"
}

# A process that has ended but waits to be reaped (its parent, the deploy run, is gone) is dead.
is_running() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    [[ "${stat##*) }" != Z* ]]
}

stop_collector() {
    local install_dir="$1" pid
    if pid="$(collector_pid "$install_dir")"; then
        # The collector runs in a session of its own; stopping the group takes anything it started.
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            is_running "$pid" || break
            sleep 0.1
        done
        if is_running "$pid"; then
            kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
            # It ends as soon as it runs again; a loaded machine may take a while to get there.
            for _ in $(seq 600); do
                is_running "$pid" || break
                sleep 0.1
            done
        fi
        echo "collector $pid stopped"
    fi
    rm -f "$install_dir/collector.pid"
}

do_install() {
    (($# == 11)) || fail 1 "install takes 11 arguments, got $#"
    local install_path="$2" machine_info="$3" server="$4" md5_aarch64="$5" md5_x86_64="$6"
    local md5_rpm_list="$7" host="$8" ssh_port="$9"
    # ${10} (user) and ${11} (password) would open the session on a real host; the demo has none.
    check_install_path "$install_path"
    [[ "$server" =~ ^[^:]+:[0-9]+$ ]] || fail 1 "invalid server address: $server"
    find_host "$host" "$ssh_port"
    local root="$host_root"

    check_md5 "$collector_dir/collector_aarch64" "$md5_aarch64"
    check_md5 "$collector_dir/collector_x86_64" "$md5_x86_64"
    check_md5 "$collector_dir/../config/base_rpm_list.json" "$md5_rpm_list"

    local arch payload
    arch="$(host_setting "$root" host_arch "$(uname -m)")"
    case "$arch" in
        aarch64) payload=collector_aarch64 ;;
        x86_64) payload=collector_x86_64 ;;
        *) fail 4 "no collector for architecture $arch" ;;
    esac

    local install_dir="$root${install_path%/}/qzcollector"
    stop_collector "$install_dir"
    mkdir -p "$install_dir" || fail 4 "cannot create $install_dir"
    if ! cp "$collector_dir/$payload" "$collector_dir/start_collector.sh" "$install_dir/" ||
        ! chmod 0755 "$install_dir/$payload" "$install_dir/start_collector.sh"; then
        fail 4 "cannot copy the collector to $install_dir"
    fi
    python3 - "$install_dir/collector.json" "$server" "$host" "$root" "$machine_info" "$payload" <<'PY'
import json, sys
path, server, host, root, machine_info, payload = sys.argv[1:]
with open(path, "w", encoding="utf-8") as f:
    json.dump({"server": server, "host_ip": host, "root": root,
               "get_machine_info": machine_info, "payload": payload}, f)
PY

    # Detached from the caller: the judge reads this script's output to the end, so the
    # collector must hold none of its descriptors.
    setsid "$install_dir/start_collector.sh" "$install_dir" \
        >"$install_dir/collector.log" 2>&1 </dev/null &
    local pid=$! tries=0
    # Until the background shell has applied the redirections and started the collector, it
    # still holds this script's descriptors and runs nothing from the install folder, so an
    # uninstall would not find it: the install ends once it runs (within a minute even on a
    # heavily loaded machine).
    while ((tries++ < 6000)) && kill -0 "$pid" 2>/dev/null && ! runs_from "$pid" "$install_dir"; do
        sleep 0.01
    done
    printf '%s\n%s\n' "$pid" "$(start_time "$pid")" >"$install_dir/collector.pid"
    echo "collector installed on $host in ${install_path%/}/qzcollector (pid $pid, reports to $server)"
}

do_uninstall() {
    (($# == 6)) || fail 1 "uninstall takes 6 arguments, got $#"
    local install_path="$2" host="$3" ssh_port="$4"
    check_install_path "$install_path"
    find_host "$host" "$ssh_port"
    local root="$host_root"
    local install_dir="$root${install_path%/}/qzcollector"
    stop_collector "$install_dir"
    rm -rf "$install_dir" || fail 4 "cannot remove $install_dir"
    echo "collector removed from $host"
}

case "${1:-}" in
    install) do_install "$@" ;;
    uninstall) do_uninstall "$@" ;;
    *) fail 1 "usage: deploy_collector.sh install|uninstall ..." ;;
esac
