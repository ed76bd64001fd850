#!/usr/bin/env bash
# Checks that every C++ source file is as clang-format (.clang-format) writes it; lists the ones
# that are not and fails. With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# The generated lower-case table (.inc) stays as its generator writes it.
mapfile -t files < <(find src tests bench \( -name '*.cpp' -o -name '*.hpp' \) -type f | sort)

if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi

unformatted=()
for file in "${files[@]}"; do
    if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done
if [ "${#unformatted[@]}" -ne 0 ]; then
    echo "These files are not formatted as .clang-format asks (run scripts/check-format.sh --fix):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "== all ${#files[@]} C++ source files are formatted"
