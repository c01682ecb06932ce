# Sourced by scripts/try and scripts/bench: a private PulseAudio server with
# one null sink ("rec") on a socket of its own, for recording through
# RtAudio's ALSA backend (the board's path) on a machine without a sound
# card. Nothing of the user's sound setup is read or touched: the server
# and every client run under `env -i` with a private HOME and runtime
# directory, and the server is stopped by its process id.
#
#   pulse_start DIR [RATE [CHANNELS]]  start it, files under DIR; wait until
#                                      `pactl info` answers (at most 30 s)
#   pulse_tool CMD...                  run pactl/pacat/parec against it
#   pulse_alsa_client CMD...           run CMD so that its ALSA "default"
#                                      device and control lead to the sink's
#                                      monitor, with neither PulseAudio nor
#                                      JACK reachable for RtAudio otherwise
#   pulse_stop                         stop the server (and its listener)

PULSE_DIR=
PULSE_PID=
PULSE_KEEPER_PID=
PULSE_SEARCH_PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin

pulse_tool() {
    env -i PATH="$PULSE_SEARCH_PATH" HOME="$PULSE_DIR/home" XDG_RUNTIME_DIR="$PULSE_DIR/client" \
        PULSE_SERVER="unix:$PULSE_DIR/runtime/native" "$@"
}

pulse_alsa_client() {
    # PULSE_SERVER names a socket that does not exist, so that RtAudio's
    # PulseAudio backend finds no device and libpulse starts no server.
    env -i PATH="$PULSE_SEARCH_PATH" HOME="$PULSE_DIR/alsa-home" XDG_RUNTIME_DIR="$PULSE_DIR/client" \
        PULSE_SERVER="unix:$PULSE_DIR/no-server" \
        JACK_DEFAULT_SERVER="record-no-jack-$$" JACK_NO_START_SERVER=1 "$@"
}

pulse_start() {
    local rate=${2:-48000} channels=${3:-2}
    PULSE_DIR=$1
    mkdir -p "$PULSE_DIR"
    mkdir -m 700 -p "$PULSE_DIR/home" "$PULSE_DIR/runtime" "$PULSE_DIR/state" \
        "$PULSE_DIR/alsa-home" "$PULSE_DIR/client"
    # RtAudio lists ALSA device 0 ("default") only when the default
    # control opens too.
    cat >"$PULSE_DIR/alsa-home/.asoundrc" <<ASOUNDRC
pcm.!default { type pulse server "unix:$PULSE_DIR/runtime/native" }
ctl.!default { type pulse server "unix:$PULSE_DIR/runtime/native" }
ASOUNDRC
    env -i PATH="$PULSE_SEARCH_PATH" HOME="$PULSE_DIR/home" XDG_RUNTIME_DIR="$PULSE_DIR/runtime" \
        PULSE_RUNTIME_PATH="$PULSE_DIR/runtime" PULSE_STATE_PATH="$PULSE_DIR/state" \
        pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=no \
        --log-target=stderr \
        -L "module-null-sink sink_name=rec rate=$rate channels=$channels format=s16le" \
        -L "module-native-protocol-unix socket=$PULSE_DIR/runtime/native auth-anonymous=1" \
        >"$PULSE_DIR/pulseaudio.log" 2>&1 &
    PULSE_PID=$!
    local _
    for _ in $(seq 600); do
        if ! kill -0 "$PULSE_PID" 2>/dev/null; then
            wait "$PULSE_PID" 2>/dev/null || true
            PULSE_PID=
            echo "the PulseAudio server did not start:" >&2
            cat "$PULSE_DIR/pulseaudio.log" >&2
            return 1
        fi
        if pulse_tool pactl info >/dev/null 2>&1; then
            # Samples pass unchanged only at full volume; a short-latency
            # reader keeps the null sink awake (idle, it wakes only every
            # two seconds or so).
            pulse_tool pactl set-sink-volume rec 100% &&
                pulse_tool pactl set-source-volume rec.monitor 100% || return 1
            pulse_tool parec --raw --latency-msec=20 --device=rec.monitor >/dev/null 2>&1 &
            PULSE_KEEPER_PID=$!
            return 0
        fi
        sleep 0.05
    done
    echo "the PulseAudio server did not answer within 30 s:" >&2
    cat "$PULSE_DIR/pulseaudio.log" >&2
    pulse_stop
    return 1
}

pulse_stop() {
    local pid _
    for pid in $PULSE_KEEPER_PID $PULSE_PID; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 100); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    PULSE_KEEPER_PID=
    PULSE_PID=
}
