#!/bin/bash
# The whole baseline action of two builds, interleaved, on a repository of moderate size served
# on 127.0.0.1, with the time each spends in flushes (strace -c). It prints its figures.
#
# Usage: bench/commit_bench.sh OLD_QZJUDGER NEW_QZJUDGER [RUNS] [SCRATCH_PARENT]
#   RUNS: runs of each build (default 7). SCRATCH_PARENT: where the working directories go
#   (default /var/tmp); its file system type is printed, since the flushes' cost depends on it.
set -euo pipefail

old=$(realpath "$1")
new=$(realpath "$2")
runs=${3:-7}
parent=${4:-/var/tmp}
source=$(cd "$(dirname "$0")/.." && pwd)

scratch=$(mktemp -d "$parent/qz-commit-bench-XXXXXX")
export GNUPGHOME=$scratch/gnupg
mkdir -m 700 "$GNUPGHOME"
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    gpgconf --kill all 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "file system of $parent: $(df -T "$parent" | awk 'NR == 2 {print $2 " (" $1 ")"}')"

# Two folders of 6,000 packages, two architectures each: four baseline files per run.
python3 "$source/bench/gen_repo.py" --packages 6000 --files-per-package 90 --seed 1 --base-list-count 1500 \
    --base-list "$scratch/base_rpm_list.json" --out "$scratch/data" -q
gpg --batch --quiet --passphrase '' --quick-gen-key 'Bench Key <bench@quzen.test>' rsa2048 sign never
for folder in OS update; do
    for arch in aarch64 x86_64; do
        mkdir -p "$scratch/www/$folder/$arch"
        ln -s "$scratch/data/repodata" "$scratch/www/$folder/$arch/repodata"
        gpg --batch --armor --export 'Bench Key' > "$scratch/www/$folder/$arch/RPM-GPG-KEY-Quzen"
    done
done
mkfifo "$scratch/server-in"
python3 "$source/tests/support/http_server.py" "$scratch/www" 3600 < "$scratch/server-in" > "$scratch/port" &
server_pid=$!
exec 3> "$scratch/server-in"
until [ -s "$scratch/port" ]; do sleep 0.05; done
url="http://127.0.0.1:$(head -n1 "$scratch/port")/"

for build in old new; do
    work=$scratch/work-$build
    mkdir -p "$work/config"
    cp "$scratch/base_rpm_list.json" "$work/config/"
    printf 'repo_base_info_path: out\nrepo_download_path: %s\nrepo_address:\n  main:\n    url: %s\n    repo: [OS, update]\n' \
        "$scratch/download-$build" "$url" > "$work/config/project.yml"
done

# One run of build $1 in its working directory; prints its seconds.
run_once() {
    local binary=${!1}
    local start end
    start=$(date +%s.%N)
    (cd "$scratch/work-$1" && QZJUDGER_PASSWD=bench-passwd "$binary" --action baseline > /dev/null)
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

# Best and median of the numbers on standard input.
best_and_median() {
    sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                        printf "best %.3f s, median %.3f s", v[1], m }'
}

run_once old > /dev/null  # a first run of each fills the page cache and the folders
run_once new > /dev/null
: > "$scratch/times-old"
: > "$scratch/times-new"
for _ in $(seq "$runs"); do
    run_once old >> "$scratch/times-old"
    run_once new >> "$scratch/times-new"
done

echo "whole baseline action, 2 folders x 2 architectures + archive, $runs runs each, interleaved:"
for build in old new; do
    echo "  $build (${!build}): $(best_and_median < "$scratch/times-$build")"
done

# The flushes of one more run of each: their count and the seconds the kernel spent in them.
echo "flushes of one run (strace -f -c -w -e trace=fsync,fdatasync: wall-clock seconds inside them):"
for build in old new; do
    (cd "$scratch/work-$build" &&
        QZJUDGER_PASSWD=bench-passwd strace -f -c -w -o "$scratch/strace-$build" -e trace=fsync,fdatasync \
            "${!build}" --action baseline > /dev/null)
    summary=$(awk '$NF == "total" { print $4 " calls, " $2 " s" }' "$scratch/strace-$build")
    echo "  $build: ${summary:-0 calls}"
done
