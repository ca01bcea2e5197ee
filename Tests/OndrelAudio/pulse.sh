#!/bin/sh
# Starts or stops the private PulseAudio daemon of the capture helper's PulseAudio tests.
#   pulse.sh start <dir>   starts a daemon with no devices and no user configuration; <dir>/server holds the
#                          address clients use (PULSE_SERVER), <dir>/pid its process
#   pulse.sh stop <dir>    stops it
# Tests load their own sources and sinks (module-sine-source, module-pipe-source, module-null-sink).
set -eu
dir=$2
case $1 in
start)
    "$0" stop "$dir" 2>/dev/null || true
    mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
    chmod 700 "$dir/runtime"
    rm -f "$dir/native" "$dir/server" "$dir/pid"
    # Its own runtime, state and home folders: nothing of a user's configuration or session is used.
    env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
        PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
        setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
        --disable-shm=yes --log-target=file:"$dir/pulse.log" --log-level=notice \
        -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
        </dev/null >"$dir/daemon.out" 2>&1 &
    echo $! >"$dir/pid"
    i=0
    until PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then echo "pulseaudio did not start" >&2; cat "$dir/daemon.out" "$dir/pulse.log" >&2 2>/dev/null; exit 1; fi
        sleep 0.05
    done
    echo "unix:$dir/native" >"$dir/server"
    echo "pulseaudio on $(cat "$dir/server")"
    ;;
stop)
    if [ -s "$dir/pid" ]; then
        pid=$(cat "$dir/pid")
        kill "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
    fi
    rm -f "$dir/server" "$dir/pid" "$dir/native"
    ;;
esac
