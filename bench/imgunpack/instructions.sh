#!/usr/bin/env bash
# Instructions per natural picture pair of our decoder and of libavcodec's H.264 decoder,
# counted by callgrind on the streams of both rows (x264 held to our tools at equal size and
# quality; x264's defaults at equal size; bench/layout/instructions.sh does the
# counting). The streams are encoded once and kept, so the runs under callgrind only decode.
# Usage: instructions.sh [bench program]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=${1:-$here/../../build/bin/imgunpack_bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -shared -fPIC -o "$work/libhwy.so.1" -Wl,-soname,libhwy.so.1 \
  -Wl,--version-script=<(echo 'HWY_0 { global: *; };') "$here/HwyStub.cpp"
export TL_IMGUNPACK_STREAMS=$work/streams
"$prog" --benchmark_filter=none 2>&1 | grep -E '^natural streams|^  |^no quantiser' || true
LD_LIBRARY_PATH=$work FEW=${FEW:-2} MANY=${MANY:-6} bash "$here/../layout/instructions.sh" "$prog" \
  BM_H264_Natural1080_LikeTools BM_Zavo_Natural1080_LikeTools
LD_LIBRARY_PATH=$work FEW=${FEW:-2} MANY=${MANY:-6} bash "$here/../layout/instructions.sh" "$prog" \
  BM_H264_Natural1080_IntraInter BM_Zavo_Natural1080_IntraInter
