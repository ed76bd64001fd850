#!/usr/bin/env bash
# Builds a signed RPM repository tree from spec files, the way a distribution lays it out:
#
#   OUTDIR/www/<folder>/<arch>/Packages/*.rpm
#   OUTDIR/www/<folder>/<arch>/repodata/          (createrepo_c)
#   OUTDIR/www/<folder>/<arch>/RPM-GPG-KEY-Quzen  (the folder's public key, unless "nokey")
#   OUTDIR/keys/<KEY>.fpr                         (fingerprint of each test key)
#
# for the architectures aarch64 and x86_64. SPECDIR (default: tests/data/rpm) holds the spec
# files and "repo.layout", which says which folders exist, which key signs each, and which
# package goes where. Keys are made for the run in a temporary GNUPGHOME, without passphrase.
#
# Usage: make_repo.sh OUTDIR [SPECDIR]
# Needs rpmbuild and rpmsign (Debian package rpm), createrepo_c (createrepo-c) and gpg.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 OUTDIR [SPECDIR]" >&2
    exit 2
fi
out=$1
here=$(cd "$(dirname "$0")" && pwd)
specs=$(cd "${2:-$here/../data/rpm}" && pwd)
layout=$specs/repo.layout
archs=(aarch64 x86_64)

work=$(mktemp -d)
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
cleanup() {
    # Signing starts a gpg-agent for this GNUPGHOME; it must not outlive the build.
    gpgconf --kill all >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$out/www" "$out/keys"

key_uid() { echo "Quzen Test Key $1 <key-$1@quzen.test>"; }

declare -A folder_key folder_publish made_key
while read -r kind name key flag _; do
    [ "$kind" = folder ] || continue
    folder_key[$name]=$key
    folder_publish[$name]=$([ "${flag:-}" = nokey ] && echo no || echo yes)
    if [ -z "${made_key[$key]:-}" ]; then
        gpg --batch --quiet --passphrase '' --quick-gen-key "$(key_uid "$key")" rsa2048 sign never 2>/dev/null
        gpg --batch --with-colons --fingerprint "$(key_uid "$key")" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }' \
            > "$out/keys/$key.fpr"
        made_key[$key]=1
    fi
    for arch in "${archs[@]}"; do
        mkdir -p "$out/www/$name/$arch/Packages"
    done
done < <(grep -v '^[[:space:]]*#' "$layout")

# rpmbuild SPEC TARGET [MACRO=VALUE...]: the packages land in $work/rpms/<TARGET>/.
build() {
    local spec=$1 target=$2
    shift 2
    local defines=(--define "_topdir $work/top" --define "_rpmdir $work/rpms/$target" --define "_build_id_links none")
    local pair
    for pair in "$@"; do
        defines+=(--define "${pair%%=*} ${pair#*=}")
    done
    rm -rf "$work/rpms/$target"
    if [ "$target" = noarch ]; then
        rpmbuild "${defines[@]}" -bb "$specs/$spec" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log" >&2; exit 1; }
    else
        rpmbuild "${defines[@]}" --target "$target" -bb "$specs/$spec" >"$work/rpmbuild.log" 2>&1 ||
            { cat "$work/rpmbuild.log" >&2; exit 1; }
    fi
}

while read -r kind folder spec rest; do
    [ "$kind" = package ] || continue
    # shellcheck disable=SC2206
    macros=($rest)
    if grep -qi '^BuildArch:[[:space:]]*noarch' "$specs/$spec"; then
        build "$spec" noarch "${macros[@]}"
        for arch in "${archs[@]}"; do
            cp "$work"/rpms/noarch/*/*.rpm "$out/www/$folder/$arch/Packages/"
        done
    else
        for arch in "${archs[@]}"; do
            build "$spec" "$arch" "${macros[@]}"
            cp "$work"/rpms/"$arch"/*/*.rpm "$out/www/$folder/$arch/Packages/"
        done
    fi
done < <(grep -v '^[[:space:]]*#' "$layout")

for folder in "${!folder_key[@]}"; do
    key=${folder_key[$folder]}
    for arch in "${archs[@]}"; do
        dir=$out/www/$folder/$arch
        shopt -s nullglob
        rpms=("$dir"/Packages/*.rpm)
        shopt -u nullglob
        if [ ${#rpms[@]} -gt 0 ]; then
            rpmsign --define "__gpg /usr/bin/gpg" --define "_gpg_path $GNUPGHOME" \
                --define "_gpg_name $(key_uid "$key")" --addsign "${rpms[@]}" >/dev/null 2>&1 </dev/null
        fi
        createrepo_c --quiet "$dir" >/dev/null
        if [ "${folder_publish[$folder]}" = yes ]; then
            gpg --batch --armor --export "$(key_uid "$key")" > "$dir/RPM-GPG-KEY-Quzen"
        fi
    done
done
