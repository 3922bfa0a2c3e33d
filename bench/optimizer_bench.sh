#!/usr/bin/env bash
# The optimiser's remux against ffmpeg's, measured in the same run on the same ~1 GB MKV
# (1080p H.264, two AAC tracks): wall seconds of `kestrel optimize FILE` against
# `ffmpeg -i FILE -map 0:v -c copy OUT.mp4 -map 0:a:0 -c copy OUT.mka` (goal <= 1.1).
# Each side runs once untimed so both read the file from the page cache, then RUNS times
# (default 5); the best run of each side counts.
# usage: bench/optimizer_bench.sh [KESTREL] [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kestrel="${1:-$root/build/release/host/kestrel}"
work="${2:-$root/build/bench-optimizer}"
runs="${RUNS:-5}"
mkdir -p "$work"
media="$work/movie.mkv"
if [ ! -s "$media" ]; then
    # One minute encoded once, then copied end to end until the file is about 1 GB.
    clip="$work/clip.mkv"
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=60" \
        -f lavfi -i "sine=frequency=440:duration=60" -f lavfi -i "sine=frequency=660:duration=60" \
        -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -b:v 16M -maxrate 16M -bufsize 16M \
        -pix_fmt yuv420p -c:a aac -b:a 160k "$clip"
    clip_bytes=$(stat -c %s "$clip")
    loops=$(( (1000 * 1000 * 1000 + clip_bytes - 1) / clip_bytes - 1 ))
    ffmpeg -hide_banner -loglevel error -y -stream_loop "$loops" -i "$clip" -map 0 -c copy \
        "$work/building.mkv"
    mv "$work/building.mkv" "$media"
    rm -f "$clip"
fi
size_mb=$(( $(stat -c %s "$media") / 1000000 ))

home="$work/home"
out="$work/ffmpeg-out"
mkdir -p "$out"

run_kestrel() {
    rm -rf "$home"
    "$kestrel" optimize "$media" --home "$home" > "$work/kestrel.log" 2> "$work/kestrel.err"
}
run_ffmpeg() {
    rm -f "$out/movie.mp4" "$out/movie.mka"
    ffmpeg -hide_banner -loglevel error -y -i "$media" -map 0:v -c copy "$out/movie.mp4" \
        -map 0:a:0 -c copy "$out/movie.mka"
}

# Best wall seconds of RUNS timed runs of a function, after one untimed run.
best_of() {
    "$1"
    local best="" start end t
    for _ in $(seq "$runs"); do
        start=$(date +%s.%N)
        "$1"
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

ff=$(best_of run_ffmpeg)
k=$(best_of run_kestrel)
ff_bytes=$(( $(stat -c %s "$out/movie.mp4") + $(stat -c %s "$out/movie.mka") ))
k_bytes=$(( $(stat -c %s "$home/Documents/movie.mkv.mp4") + $(stat -c %s "$home/Documents/movie.mkv.aud") ))
printf 'input: %s MB; outputs: kestrel %d MB, ffmpeg %d MB\n' "$size_mb" \
    $(( k_bytes / 1000000 )) $(( ff_bytes / 1000000 ))
printf 'remux: kestrel %.2f s, ffmpeg %.2f s, ratio %.2f (goal <= 1.1)\n' \
    "$k" "$ff" "$(echo "$k / $ff" | bc -l)"
rm -rf "$home" "$out"
