#!/bin/sh
# Stand-in for the companion deploy script, for the deployment tests. Every run appends its
# argument count and its arguments to collector/argv.log, each followed by a NUL byte, so that
# empty arguments and blanks survive. Per-test behaviour, all relative to the working folder:
#   collector/exit.<action>.<address>  exit code of that run (0 when the file is absent)
#   collector/quiet                    print nothing
#   collector/hook.sh                  sourced before anything is printed, with $action and $address
action=$1
case "$action" in
    install) address=$8 ;;
    *) address=$3 ;;
esac
printf '%s\0' "$#" "$@" >> collector/argv.log
if [ -f collector/hook.sh ]; then
    . ./collector/hook.sh
fi
[ -f collector/quiet ] || echo "stand-in $action $address"
code=0
if [ -f "collector/exit.$action.$address" ]; then
    code=$(cat "collector/exit.$action.$address")
fi
exit "$code"
