#!/usr/bin/env bash
# What the desktop window costs, measured in the same run:
#   playing    CPU seconds of the player edition playing the 1080p benchmark clip (the one
#              bench/player_bench.sh makes) from its library in the window (--ui window),
#              against the same session with no window (--ui shell: the display is none);
#              goal <= 1.15
#   vs mpv     the same window session against mpv drawing the clip into an X11 window of
#              the window's size (--vo=x11), in the same run; goal <= 1.0. mpv's own window
#              against its null output is printed beside it.
#   launch     start to the window's first drawing against start to the library's view
#              (bench/launch_time.sh both ways); goal <= 1.5
# Each Kestrel session must really play: its last screen, just before quit, must show the
# clip's elapsed time near the time played; a session that did not play fails the bench.
# Sound goes to the null device on every side. The sessions' companion service is a loopback
# port where nothing listens, so that no prompt of an answering service (a found
# description, "New video info found!") stops the script before it plays.
# Needs a display (DISPLAY); under none, run it inside xvfb-run. Each side runs REPEAT times
# (default 3), alternating; the best run counts.
# usage: bench/window_bench.sh [BUILD_DIR] [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
work="${2:-$root/build/bench-player}"
repeat="${REPEAT:-3}"
seconds="${SECONDS_PLAYED:-60}"
kestrel="$build/host/kestrel"
if [ -z "${DISPLAY:-}" ]; then
    echo "window_bench.sh: no display (try: xvfb-run -a bench/window_bench.sh)" >&2
    exit 2
fi
mkdir -p "$work"
media="$work/hd60.mp4"
if [ ! -s "$media" ]; then
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=60" \
        -f lavfi -i "sine=frequency=440:duration=60" -c:v libx264 -preset veryfast -b:v 6M \
        -pix_fmt yuv420p -c:a aac -b:a 128k "$media"
fi
prefix="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identifierPrefix"])' \
    "$root/resources/config.json")"

# Settings with the companion on a loopback port nothing listens on.
config="$work/silent-companion.json"
python3 - "$build/resources/config.json" "$config" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["companionBaseAddress"] = c["companionStreamingAddress"] = "http://127.0.0.1:9/"
c["companionSecureHost"] = "127.0.0.1:9"
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY

# CPU seconds of one session that brings the clip into the library, opens its tile, plays it
# for $seconds, shows the player's controls, looks at the screen and quits; the log is kept in $work/session-$ui.log.
session_cpu() {
    local ui=$1 home
    home="$(mktemp -d /tmp/kestrel-window-bench.XXXXXX)"
    printf '%s\n' "wait 2" "import $media" "wait 2" "tap hd60.mp4" "wait 1" "tap Play HD" \
        "wait $seconds" "tap Picture" "screen" "quit" |
        KESTREL_CONFIG="$config" /usr/bin/time -f "%U %S" -o "$work/time.txt" \
            "$kestrel" --app-id "$prefix.marlin" --home "$home" --ui "$ui" --audio null --log - \
            > "$work/session-$ui.out" 2> "$work/session-$ui.log"
    rm -rf "$home"
    # The elapsed time the player showed last (the label after the position slider).
    local elapsed
    elapsed=$(awk '/^slider "Position"/ { seen = 1; next }
        seen && /^label "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"/ { print; exit }' "$work/session-$ui.out" |
        sed -n 's/^label "\([0-9][0-9]\):\([0-9][0-9]\):\([0-9][0-9]\)".*/\1 \2 \3/p')
    if [ -z "$elapsed" ]; then
        echo "window_bench.sh: the $ui session did not play (no player on its last screen); see $work/session-$ui.out" >&2
        exit 1
    fi
    read -r h m sec <<<"$elapsed"
    local played=$((10#$h * 3600 + 10#$m * 60 + 10#$sec))
    if [ "$played" -lt $((seconds - 5)) ]; then
        echo "window_bench.sh: the $ui session played ${played}s of ${seconds}s; see $work/session-$ui.log" >&2
        exit 1
    fi
    read -r user sys < "$work/time.txt"
    echo "$user + $sys" | bc -l
}

# CPU seconds of mpv playing the clip for $seconds with the given video output.
mpv_cpu() {
    /usr/bin/time -f "%U %S" -o "$work/time.txt" \
        mpv --no-config --really-quiet --vo="$1" --ao=null --geometry="$window_size" \
        --length="$seconds" "$media" > "$work/mpv.out" 2>&1 </dev/null
    read -r user sys < "$work/time.txt"
    echo "$user + $sys" | bc -l
}

best() { printf '%s\n' "$@" | sort -g | head -1; }

# The player edition's window opens in landscape at the phone's size.
window_size="${WINDOW_SIZE:-480x320}"
window_cpus=() shell_cpus=() mpv_window_cpus=() mpv_null_cpus=()
for _ in $(seq "$repeat"); do
    shell_cpus+=("$(session_cpu shell)")
    window_cpus+=("$(session_cpu window)")
    if command -v mpv >/dev/null; then
        mpv_window_cpus+=("$(mpv_cpu x11)")
        mpv_null_cpus+=("$(mpv_cpu null)")
    fi
done
if ! grep -q "Window drawn" "$work/session-window.log"; then
    echo "window_bench.sh: the window did not draw; see $work/session-window.log" >&2
    exit 1
fi
w=$(best "${window_cpus[@]}")
s=$(best "${shell_cpus[@]}")
printf 'playing %ss of the 1080p clip: window %.2f CPU s, no window %.2f CPU s, ratio %.2f (goal <= 1.15)\n' \
    "$seconds" "$w" "$s" "$(echo "$w / $s" | bc -l)"
if [ ${#mpv_window_cpus[@]} -gt 0 ]; then
    mw=$(best "${mpv_window_cpus[@]}")
    mn=$(best "${mpv_null_cpus[@]}")
    printf 'against mpv --vo=x11 at %s: Kestrel window %.2f CPU s, mpv %.2f CPU s, ratio %.2f (goal <= 1.0); mpv x11/null %.2f/%.2f = %.2f\n' \
        "$window_size" "$w" "$mw" "$(echo "$w / $mw" | bc -l)" "$mw" "$mn" "$(echo "$mw / $mn" | bc -l)"
else
    echo "window_bench.sh: mpv is not installed; no peer figure" >&2
fi

shell_launch=$("$root/bench/launch_time.sh" "$build" 5 shell | grep -o 'median [0-9.]*' | cut -d' ' -f2)
window_launch=$("$root/bench/launch_time.sh" "$build" 5 window | grep -o 'median [0-9.]*' | cut -d' ' -f2)
printf 'launch: to the window drawn %.1f ms, to the library view %.1f ms, ratio %.2f (goal <= 1.5)\n' \
    "$window_launch" "$shell_launch" "$(echo "$window_launch / $shell_launch" | bc -l)"
