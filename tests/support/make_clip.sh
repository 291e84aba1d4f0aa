#!/usr/bin/env bash
# Makes an H.264 Annex-B test clip with Debian's ffmpeg, and on request the
# sound to go with it. Clips are made at test time and never committed.
#   make_clip.sh OUT.h264 [--bframes] [--gop SECONDS] [--size WxH] [--fps N]
#                [--seconds N] [--bitrate RATE] [--no-repeat-headers]
#                [--flash SECONDS]
#                [--audio OUT --audio-codec aac|pcma|pcmu|opus [--audio-rate N]]
# --flash paints every SECONDS-th second's first frame white. --audio writes
# a 1 kHz, 100 ms tone at the same instants (every second without --flash),
# silence otherwise, as long as the video: ADTS for aac, raw A-law/mu-law
# bytes for pcma/pcmu, Ogg Opus for opus. The tone is moved earlier by the
# encoder's start-up delay, so a decoder that knows nothing of that delay
# (as an RTP receiver does not) hears it exactly on the flash.
set -euo pipefail
out=$1; shift
bframes=0 gop=1 size=320x240 fps=30 seconds=6 bitrate="" repeat=1 flash="" audio="" acodec="" arate=""
while (($#)); do
  case $1 in
    --bframes) bframes=2 ;;
    --gop) gop=$2; shift ;;
    --size) size=$2; shift ;;
    --fps) fps=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --bitrate) bitrate=$2; shift ;;
    --no-repeat-headers) repeat=0 ;;
    --flash) flash=$2; shift ;;
    --audio) audio=$2; shift ;;
    --audio-codec) acodec=$2; shift ;;
    --audio-rate) arate=$2; shift ;;
    *) echo "make_clip.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
keyint=$(awk -v g="$gop" -v f="$fps" 'BEGIN { printf "%d", g * f + 0.5 }')
params="keyint=${keyint}:min-keyint=${keyint}:scenecut=0:bframes=${bframes}:repeat-headers=${repeat}"
rate=()
[[ -n $bitrate ]] && rate=(-b:v "$bitrate" -maxrate "$bitrate" -bufsize "$bitrate")
filter=()
if [[ -n $flash ]]; then
  every=$(awk -v s="$flash" -v f="$fps" 'BEGIN { n = int(s * f + 0.5); printf "%d", n < 1 ? 1 : n }')
  filter=(-vf "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n,${every}),0)'")
fi
mkdir -p "$(dirname "$out")"
tmp="$out.tmp.$$"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=${size}:rate=${fps}" -t "$seconds" "${filter[@]}" \
  -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -pix_fmt yuv420p \
  "${rate[@]}" -x264-params "$params" -bsf:v h264_mp4toannexb -f h264 "$tmp"

# The picture goes into place last: callers take its presence to mean the
# sound beside it is whole too, and tests that share a clip start together.
[[ -z $audio ]] && { mv "$tmp" "$out"; exit 0; }
period=${flash:-1}
# delay: samples the encoder puts in front of the signal (ffmpeg's AAC
# encoder primes one frame; libopus's look-ahead is 6.5 ms at 48 kHz).
case $acodec in
  aac) arate=${arate:-48000} delay=1024 enc=(-c:a aac -b:a 64k -f adts) ;;
  pcma) arate=${arate:-8000} delay=0 enc=(-c:a pcm_alaw -f alaw) ;;
  pcmu) arate=${arate:-8000} delay=0 enc=(-c:a pcm_mulaw -f mulaw) ;;
  opus)
    [[ -z $arate || $arate == 48000 ]] || { echo "make_clip.sh: Opus is made at 48000 Hz" >&2; exit 2; }
    arate=48000 delay=312 enc=(-c:a libopus -b:a 32k -f ogg) ;;
  *) echo "make_clip.sh: --audio needs --audio-codec aac|pcma|pcmu|opus" >&2; exit 2 ;;
esac
tone="if(lt(mod(t+${delay}/${arate},${period}),0.1),0.5*sin(2*PI*1000*t),0)"
mkdir -p "$(dirname "$audio")"
atmp="$audio.tmp.$$"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "aevalsrc=exprs='${tone}':s=${arate}:d=${seconds}" -ac 1 \
  "${enc[@]}" "$atmp"
mv "$atmp" "$audio"
mv "$tmp" "$out"
