#!/usr/bin/env bash
# The player's speed against its peers, measured in the same run on the same 1080p H.264:
#   throughput  decode → convert → draw with the clock off (kestrel play --no-sync --hd)
#               against `ffmpeg -i FILE -f null -`, in frames per second (goal ≥ 0.9); the
#               run must really be free: its wall time well under the clip's 60 s, which
#               the report checks and says when it is not;
#   real time   CPU seconds to play 60 s (display none, null audio) against
#               `mpv --vo=null --ao=null` (goal ≤ 0.8);
#   memory      peak RSS of that play (goal < 120 MB).
# Each side runs REPEAT times (default 3), alternating with its peer; the best run counts.
# usage: bench/player_bench.sh [KESTREL] [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kestrel="${1:-$root/build/release/host/kestrel}"
work="${2:-$root/build/bench-player}"
repeat="${REPEAT:-3}"
mkdir -p "$work"
media="$work/hd60.mp4"
if [ ! -s "$media" ]; then
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=60" \
        -f lavfi -i "sine=frequency=440:duration=60" -c:v libx264 -preset veryfast -b:v 6M \
        -pix_fmt yuv420p -c:a aac -b:a 128k "$media"
fi
frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$media")

# Wall seconds, CPU seconds and peak RSS (kB) of a command.
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt"
    read -r wall user sys rss < "$work/time.txt"
    cpu=$(echo "$user + $sys" | bc -l)
}

best() { # best (lowest) of the numbers given
    printf '%s\n' "$@" | sort -g | head -1
}

ff_walls=() k_walls=()
for _ in $(seq "$repeat"); do
    measure ffmpeg -hide_banner -i "$media" -f null -
    ff_walls+=("$wall")
    measure "$kestrel" play --hd --no-sync --audio null --display none "$media"
    k_walls+=("$wall")
    k_presented=$(grep -o 'presented=[0-9]*' "$work/out.txt" | cut -d= -f2)
done
ff_fps=$(echo "$frames / $(best "${ff_walls[@]}")" | bc -l)
k_wall=$(best "${k_walls[@]}")
k_fps=$(echo "$k_presented / $k_wall" | bc -l)
printf 'throughput: kestrel %.1f fps (%d frames, %.2f s), ffmpeg %.1f fps, ratio %.2f (goal >= 0.9)\n' \
    "$k_fps" "$k_presented" "$k_wall" "$ff_fps" "$(echo "$k_fps / $ff_fps" | bc -l)"
length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$media")
# A free run of a clip takes a fraction of its length; one near it was paced by a clock.
if [ "$(echo "$k_wall > $length / 2" | bc -l)" = 1 ]; then
    printf 'throughput: NOT FREE-RUNNING: %.1f s for a %.1f s clip; the clock was not off\n' \
        "$k_wall" "$length"
fi

mpv_cpus=() k_cpus=() k_rss=0
for _ in $(seq "$repeat"); do
    measure mpv --no-config --really-quiet --vo=null --ao=null "$media"
    mpv_cpus+=("$cpu")
    measure "$kestrel" play --audio null --display none "$media"
    k_cpus+=("$cpu")
    k_rss=$((rss > k_rss ? rss : k_rss))
done
mpv_cpu=$(best "${mpv_cpus[@]}")
k_cpu=$(best "${k_cpus[@]}")
printf 'real time: kestrel %.1f CPU s, mpv %.1f CPU s, ratio %.2f (goal <= 0.8)\n' \
    "$k_cpu" "$mpv_cpu" "$(echo "$k_cpu / $mpv_cpu" | bc -l)"
printf 'memory: kestrel peak RSS %.0f MB (goal < 120)\n' "$(echo "$k_rss / 1024" | bc -l)"
grep '^played' "$work/out.txt"
