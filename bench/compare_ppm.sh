#!/bin/sh
# Side by side: 6000 x 4000 portable maps (a raw pixmap, a raw two-byte
# pixmap, a raw greymap and a plain pixmap) made into thumbnails of 180 px
# with Lanczos3, by miniaro (TYPE 3, PNG output), ImageMagick and
# GraphicsMagick, with miniaro's peak memory beside the budget of
# width x height x 4 bytes + 20 MB.
#
#   bench/compare_ppm.sh [build folder] [work folder]
#
# Each command runs three times; the best wall time counts.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/miniaro-bench-ppm}
mkdir -p "$work/bin"

if [ ! -f "$work/big.ppm" ]; then
    echo "making $work/big.ppm and its variants (6000 x 4000)"
    convert -size 1500x1000 plasma:fractal -seed 7 -blur 0x1 -resize 6000x4000! \
        -attenuate 0.3 +noise Gaussian -depth 8 "ppm:$work/big.ppm"
    pamdepth 65535 "$work/big.ppm" > "$work/big16.ppm"
    ppmtopgm "$work/big.ppm" > "$work/big.pgm"
    pnmtoplainpnm "$work/big.ppm" > "$work/plain.ppm"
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

budget=$(( (6000 * 4000 * 4) / 1024 + 20 * 1024 ))
for f in big.ppm big16.ppm big.pgm plain.ppm; do
    input=$work/$f
    echo "-- $f"
    name=miniaro; best "$work/bin/miniaro" "$input"
    if command -v /usr/bin/time > /dev/null; then
        peak=$(/usr/bin/time -f %M "$work/bin/miniaro" "$input" 2>&1 >/dev/null | tail -1)
        printf '%-16s %6d kB (budget %d kB)\n' "peak memory" "$peak" "$budget"
    fi
    if command -v convert > /dev/null; then
        name=ImageMagick; best convert "$input" -filter Lanczos -resize 180x180 "$work/im_th.png"
    fi
    if command -v gm > /dev/null; then
        name=GraphicsMagick; best gm convert "$input" -filter Lanczos -resize 180x180 "$work/gm_th.png"
    fi
done
