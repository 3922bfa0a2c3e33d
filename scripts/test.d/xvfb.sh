# Starts a virtual X screen and a D-Bus session bus for the window and web view tests, and
# exports DISPLAY and DBUS_SESSION_BUS_ADDRESS. Sourced by scripts/test.
if command -v Xvfb >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1; then
    xvfb_dir="$(mktemp -d /tmp/kestrel-xvfb.XXXXXX)"
    # -displayfd: the server picks a free display and says which.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$xvfb_dir/display" \
        2>"$xvfb_dir/xvfb.log" &
    xvfb_pid=$!
    cleanup+=("kill $xvfb_pid; rm -rf $xvfb_dir")
    for _ in $(seq 100); do
        [ -s "$xvfb_dir/display" ] && break
        sleep 0.1
    done
    if [ -s "$xvfb_dir/display" ]; then
        export DISPLAY=":$(head -n1 "$xvfb_dir/display")"
        dbus-daemon --session --fork --print-address=4 --print-pid=5 \
            4>"$xvfb_dir/bus" 5>"$xvfb_dir/bus.pid"
        if [ -s "$xvfb_dir/bus" ]; then
            export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$xvfb_dir/bus")"
            cleanup+=("kill $(cat "$xvfb_dir/bus.pid")")
        fi
        # No accessibility bus on the virtual screen.
        export NO_AT_BRIDGE=1
        export GDK_BACKEND=x11
    else
        echo "xvfb.sh: the virtual screen did not start; window tests will skip" >&2
    fi
fi
