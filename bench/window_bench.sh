#!/usr/bin/env bash
# What the desktop window costs, measured in the same run:
#   playing    CPU seconds of the player edition playing the 1080p benchmark clip (the one
#              bench/player_bench.sh makes) from its library in the window (--ui window),
#              against the same session with no window (--ui shell: the display is none);
#              goal <= 1.15
#   launch     start to the window's first drawing against start to the library's view
#              (bench/launch_time.sh both ways); goal <= 1.5
# Needs a display (DISPLAY); under none, run it inside xvfb-run. Each side runs REPEAT times
# (default 3), alternating; the best run counts.
# usage: bench/window_bench.sh [BUILD_DIR] [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
work="${2:-$root/build/bench-player}"
repeat="${REPEAT:-3}"
seconds="${SECONDS_PLAYED:-30}"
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

# CPU seconds of one session that brings the clip into the library, opens its tile, plays it
# for $seconds and quits; the log is kept in $work/session.log.
session_cpu() {
    local ui=$1 home
    home="$(mktemp -d /tmp/kestrel-window-bench.XXXXXX)"
    printf '%s\n' "wait 2" "import $media" "wait 2" "tap hd60.mp4" "wait 1" "tap Play HD" \
        "wait $seconds" "quit" |
        /usr/bin/time -f "%U %S" -o "$work/time.txt" \
            "$kestrel" --app-id "$prefix.marlin" --home "$home" --ui "$ui" --log - \
            > "$work/session.out" 2> "$work/session.log"
    rm -rf "$home"
    read -r user sys < "$work/time.txt"
    echo "$user + $sys" | bc -l
}

best() { printf '%s\n' "$@" | sort -g | head -1; }

window_cpus=() shell_cpus=()
for _ in $(seq "$repeat"); do
    shell_cpus+=("$(session_cpu shell)")
    window_cpus+=("$(session_cpu window)")
done
if ! grep -q "Window drawn" "$work/session.log"; then
    echo "window_bench.sh: the window did not draw; see $work/session.log" >&2
    exit 1
fi
w=$(best "${window_cpus[@]}")
s=$(best "${shell_cpus[@]}")
printf 'playing %ss of the 1080p clip: window %.2f CPU s, no window %.2f CPU s, ratio %.2f (goal <= 1.15)\n' \
    "$seconds" "$w" "$s" "$(echo "$w / $s" | bc -l)"

shell_launch=$("$root/bench/launch_time.sh" "$build" 5 shell | grep -o 'median [0-9.]*' | cut -d' ' -f2)
window_launch=$("$root/bench/launch_time.sh" "$build" 5 window | grep -o 'median [0-9.]*' | cut -d' ' -f2)
printf 'launch: to the window drawn %.1f ms, to the library view %.1f ms, ratio %.2f (goal <= 1.5)\n' \
    "$window_launch" "$shell_launch" "$(echo "$window_launch / $shell_launch" | bc -l)"
