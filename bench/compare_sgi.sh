#!/bin/sh
# Side by side: one 6000 x 4000 run-length SGI file made into a thumbnail of
# 180 px with Lanczos3, by miniaro (TYPE 3, PNG output), ImageMagick and
# GraphicsMagick, with miniaro's peak memory (the limit is the 24-bit
# picture plus 20 MB: 92 MB).
#
#   bench/compare_sgi.sh [build folder] [work folder]
#
# Each command runs three times; the best wall time counts.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/miniaro-bench-sgi}
mkdir -p "$work/bin"
input=$work/big.sgi

if [ ! -f "$input" ]; then
    echo "making $input (6000 x 4000, run-length, photographic noise and gradients)"
    convert -size 1500x1000 plasma:fractal -seed 7 -blur 0x1 -resize 6000x4000! \
        -attenuate 0.3 +noise Gaussian -depth 8 -compress RLE "SGI:$input"
fi

cp "$build/miniaro" "$work/bin/miniaro"
cat > "$work/bin/miniaro.ini" <<INI
[Options]
TYPE=3
PNGComp=6
Wide=180
Sizing=0
FixedSize=0
Filter=6
Sharpen=0
Clip=0
Identity=_th
INI

. "$here/bench/best_of_three.sh"

name=miniaro; best "$work/bin/miniaro" "$input"
if command -v convert > /dev/null; then
    name=ImageMagick; best convert "$input" -filter Lanczos -resize 180x180 "$work/im_th.png"
fi
if command -v gm > /dev/null; then
    name=GraphicsMagick; best gm convert "$input" -filter Lanczos -resize 180x180 "$work/gm_th.png"
fi
if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "miniaro peak    %M KB" "$work/bin/miniaro" "$input"
fi
