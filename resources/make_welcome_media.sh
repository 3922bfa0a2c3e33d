#!/usr/bin/env bash
# Makes the first-run welcome clips into the bundle folder given as the only argument:
# a few seconds of a generated picture with a tone, H.264 video and AAC audio in MP4. The
# video has a constant rate, so that even a simple picture makes a file above 100 KiB: the
# library shows a smaller MP4 as one still being written.
set -euo pipefail
out=${1:?usage: make_welcome_media.sh BUNDLE_DIR}
mkdir -p "$out"

clip() { # name picture tone
    local tmp="$out/.welcome-$$.mp4"
    ffmpeg -nostdin -loglevel error -y \
        -f lavfi -i "$2=size=320x180:rate=25" \
        -f lavfi -i "sine=frequency=$3:sample_rate=44100" \
        -t 3 -map 0:v -map 1:a -c:v libx264 -preset veryfast -b:v 320k -minrate 320k -maxrate 320k \
        -bufsize 640k -x264-params nal-hrd=cbr:force-cfr=1 -pix_fmt yuv420p \
        -c:a aac -b:a 64k -shortest -f mp4 -movflags +faststart "$tmp"
    mv "$tmp" "$out/$1"
}

clip "Welcome To Marlin" mandelbrot 440
clip "Welcome.m4v" life 523
clip "zadezo.mp4" cellauto 659

# The looping background videos of the player editions.
clip "marlin7-hs.mp4" testsrc2 220
clip "vexmoorbg.mp4" rgbtestsrc 247
clip "zizedediv.mp4" smptebars 262
