#!/usr/bin/env bash
# Makes a folder of videos for `walldemo --content DIR` (scripts/run-wall --content DIR): one
# short file of every codec an installed GStreamer encoder makes, in the shapes wall owners
# bring (portrait, 160x120, odd width and height, non-square pixels, 23.976 to 60 frames a
# second, up to 3840x2160). Each shows a test pattern of its own that scrolls a 60th to a
# 130th of its width a frame, so that neighbouring frames can be told apart on every PC, in
# 4:2:0 as cameras and editors write them. A file whose encoder is not installed is left out
# and named.
#
#   tools/walldemo/make-content.sh DIR
#
# Prints each file made, or left out with the elements it lacks; exits non-zero when no file
# could be made.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"

# The first element of each part of a chain that is not installed; empty when all are.
missing() {
  local part name
  IFS='!' read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    name=$(echo "$part" | awk '{print $1}')
    case "$name" in "" | */*) continue ;; esac
    gst-inspect-1.0 --exists "$name" || { echo "$name"; return; }
  done
}

made=0
# name | width height | caps | pattern | width over speed | frames | encoders, "||" between alternatives
# Turned pictures (videoflip) are files of their own shape: their bars move up or down. Four
# players decode the whole of every frame of the 3840x2160 file beside everything else on a
# busy two-core machine: two frames a second keeps that within what such a machine does.
while IFS='|' read -r name w h caps pattern by frames encoders; do
  [ -n "$name" ] || continue
  chosen="" lacking=""
  IFS='#' read -ra alternatives <<<"${encoders//||/#}"
  for e in "${alternatives[@]}"; do
    m=$(missing "$e")
    if [ -z "$m" ]; then chosen=$e; break; fi
    lacking="${lacking:+$lacking, }$m"
  done
  if [ -z "$chosen" ]; then
    echo "left out $name: no encoder installed to make it ($lacking missing)"
    continue
  fi
  speed=$((w / by > 0 ? w / by : 1))
  # shellcheck disable=SC2086 # the chain is split into gst-launch's words on purpose
  if gst-launch-1.0 -q videotestsrc num-buffers="$frames" pattern="$pattern" horizontal-speed="$speed" ! \
    "video/x-raw,width=$w,height=$h,$caps" ! videoconvert ! video/x-raw,format=I420 ! $chosen ! \
    filesink location="$dir/$name" >/dev/null 2>&1 && [ -s "$dir/$name" ]; then
    echo "made $name"
    made=$((made + 1))
  else
    echo "left out $name: the encoder failed"
    rm -f "$dir/$name"
  fi
done <<'EOF'
h264 portrait.mp4|360|640|framerate=25/1|pinwheel|80|75|x264enc speed-preset=ultrafast key-int-max=25 ! h264parse ! mp4mux
h265 160x120 29.97fps.mkv|160|120|framerate=30000/1001|smpte|60|75|x265enc speed-preset=ultrafast key-int-max=30 ! h265parse ! matroskamux
vp8 odd size 23.976fps.webm|321|181|framerate=24000/1001|circular|80|72|vp8enc deadline=1 keyframe-max-dist=24 ! webmmux
vp9 non-square pixels 50fps.webm|480|360|framerate=50/1,pixel-aspect-ratio=4/3|spokes|130|100|vp9enc deadline=1 cpu-used=8 keyframe-max-dist=50 ! webmmux
av1 60fps.mkv|320|180|framerate=60/1|pinwheel|130|120|av1enc cpu-used=8 usage-profile=realtime keyframe-max-dist=60 ! av1parse ! matroskamux||rav1enc ! av1parse ! matroskamux||svtav1enc ! av1parse ! matroskamux
mpeg2.ts|288|352|framerate=25/1|smpte|80|75|videoflip method=clockwise ! mpeg2enc ! mpegvideoparse ! mpegtsmux||videoflip method=clockwise ! avenc_mpeg2video ! mpegvideoparse ! mpegtsmux
mpeg4 part 2.avi|640|360|framerate=25/1|smpte75|80|75|avenc_mpeg4 gop-size=25 bitrate=4000000 ! avimux
mjpeg.avi|320|240|framerate=25/1|smpte100|80|75|videoflip method=horizontal-flip ! jpegenc ! avimux
theora.ogg|300|400|framerate=25/1|smpte75|80|75|videoflip method=counterclockwise ! theoraenc ! oggmux
h264 3840x2160 2fps.mp4|3840|2160|framerate=2/1|smpte|80|6|videoflip method=rotate-180 ! x264enc speed-preset=ultrafast key-int-max=2 ! h264parse ! mp4mux
EOF
[ "$made" -gt 0 ] || { echo "no installed encoder made any file" >&2; exit 1; }
