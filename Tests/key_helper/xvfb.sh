#!/bin/sh
# Starts or stops the private X server of the key helper's X11 tests.
#   xvfb.sh start <dir>   starts Xvfb on a free display; <dir>/display holds its name, <dir>/pid its process
#   xvfb.sh stop <dir>    stops it
set -eu
dir=$2
case $1 in
start)
    mkdir -p "$dir"
    rm -f "$dir/display" "$dir/display.number" "$dir/pid"
    # -displayfd: the server picks a free display and writes its number once it accepts connections.
    # -noreset: the server keeps running as it is when the last client leaves between two tests.
    setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 640x480x24 3>"$dir/display.number" >"$dir/xvfb.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    i=0
    while [ ! -s "$dir/display.number" ]; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; fi
        sleep 0.05
    done
    echo ":$(tr -d '\n' <"$dir/display.number")" >"$dir/display"
    echo "Xvfb on $(cat "$dir/display")"
    ;;
stop)
    if [ -s "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    rm -f "$dir/display" "$dir/display.number" "$dir/pid"
    ;;
esac
