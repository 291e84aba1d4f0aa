#!/usr/bin/env bash
# Makes an H.264 Annex-B test clip with Debian's ffmpeg. Clips are made at
# test time and never committed.
#   make_clip.sh OUT.h264 [--bframes] [--gop SECONDS] [--size WxH] [--fps N]
#                [--seconds N] [--bitrate RATE] [--no-repeat-headers]
set -euo pipefail
out=$1; shift
bframes=0 gop=1 size=320x240 fps=30 seconds=6 bitrate="" repeat=1
while (($#)); do
  case $1 in
    --bframes) bframes=2 ;;
    --gop) gop=$2; shift ;;
    --size) size=$2; shift ;;
    --fps) fps=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --bitrate) bitrate=$2; shift ;;
    --no-repeat-headers) repeat=0 ;;
    *) echo "make_clip.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
keyint=$(awk -v g="$gop" -v f="$fps" 'BEGIN { printf "%d", g * f + 0.5 }')
params="keyint=${keyint}:min-keyint=${keyint}:scenecut=0:bframes=${bframes}:repeat-headers=${repeat}"
rate=()
[[ -n $bitrate ]] && rate=(-b:v "$bitrate" -maxrate "$bitrate" -bufsize "$bitrate")
mkdir -p "$(dirname "$out")"
tmp="$out.tmp.$$"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=${size}:rate=${fps}" -t "$seconds" \
  -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -pix_fmt yuv420p \
  "${rate[@]}" -x264-params "$params" -bsf:v h264_mp4toannexb -f h264 "$tmp"
mv "$tmp" "$out"
