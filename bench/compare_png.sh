#!/bin/sh
# Side by side: one 6000 x 4000 PNG made into a thumbnail of 180 px with
# Lanczos3, by miniaro (TYPE 3, PNG output), vipsthumbnail, ImageMagick and
# GraphicsMagick, next to zlib's inflate of the image data alone (the floor).
#
#   bench/compare_png.sh [build folder] [work folder]
#
# The build folder must be configured with -DMINIARO_BENCH=ON (for
# zlib_floor_tool). Each command runs three times; the best wall time counts.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/miniaro-bench-png}
mkdir -p "$work/bin"
input=$work/big.png

if [ ! -f "$input" ]; then
    echo "making $input (6000 x 4000, photographic noise and gradients)"
    convert -size 1500x1000 plasma:fractal -seed 7 -blur 0x1 -resize 6000x4000! \
        -attenuate 0.3 +noise Gaussian -define png:compression-level=6 "PNG24:$input"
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

# best COMMAND...: the best wall time of three runs, printed after $name.
. "$here/bench/best_of_three.sh"

name=miniaro; best "$work/bin/miniaro" "$input"
if command -v vipsthumbnail > /dev/null; then
    name=vipsthumbnail; best vipsthumbnail "$input" -s 180 -o "$work/vips_th.png"
fi
if command -v convert > /dev/null; then
    name=ImageMagick; best convert "$input" -filter Lanczos -resize 180x180 "$work/im_th.png"
fi
if command -v gm > /dev/null; then
    name=GraphicsMagick; best gm convert "$input" -filter Lanczos -resize 180x180 "$work/gm_th.png"
fi
if [ -x "$build/bench/zlib_floor_tool" ]; then
    printf '%-16s ' "zlib floor"; "$build/bench/zlib_floor_tool" "$input" 3
fi
