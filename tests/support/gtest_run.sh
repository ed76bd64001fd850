#!/usr/bin/env bash
# Runs one GoogleTest program for CTest. GoogleTest creates the file named by
# TEST_PREMATURE_EXIT_FILE when it starts and deletes it when it has finished, so a program
# that ended the process from inside a test (with any exit status, 0 included) leaves it
# behind: that run counts as failed instead of passing on its exit status alone.
set -u
marker=$(mktemp "${TMPDIR:-/tmp}/gtest-premature-exit.XXXXXX") || exit 1
rm -f "$marker"
export TEST_PREMATURE_EXIT_FILE=$marker
"$@"
status=$?
if [ -e "$marker" ]; then
    rm -f "$marker"
    echo "test program ended before GoogleTest finished (exit status $status)" >&2
    exit 1
fi
exit "$status"
