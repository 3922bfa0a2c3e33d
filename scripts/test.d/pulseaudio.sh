# Starts a private PulseAudio server with a null sink for the playback tests; the tests
# record what the player plays from the sink's monitor. Sourced by scripts/test.
if command -v pulseaudio >/dev/null 2>&1; then
    pulse_dir="$(mktemp -d /tmp/kestrel-pulse.XXXXXX)"
    cat > "$pulse_dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native
load-module module-null-sink sink_name=kestrel_test rate=44100
set-default-sink kestrel_test
PA
    export PULSE_RUNTIME_PATH="$pulse_dir/runtime"
    export XDG_RUNTIME_DIR="$pulse_dir/runtime"
    mkdir -p "$PULSE_RUNTIME_PATH" && chmod 700 "$PULSE_RUNTIME_PATH"
    HOME="$pulse_dir" pulseaudio --system=false --daemonize=no --exit-idle-time=-1 -n \
        --disallow-exit --use-pid-file=no --log-target=file:"$pulse_dir/pulse.log" \
        -F "$pulse_dir/default.pa" &
    pulse_pid=$!
    cleanup+=("kill $pulse_pid; rm -rf $pulse_dir")
    export PULSE_SERVER="unix:$pulse_dir/native"
    for _ in $(seq 50); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if pactl info >/dev/null 2>&1; then
        export KESTREL_PULSE_SINK=kestrel_test
    else
        echo "pulseaudio.sh: the sound server did not start; sound tests will skip" >&2
    fi
fi
