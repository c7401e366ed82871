#!/bin/sh
# Side by side: 6000 x 4000 Photoshop files (raw RGB, PackBits RGB, raw CMYK)
# made into thumbnails of 180 px with Lanczos3 by miniaro (TYPE 0, BMP
# output) and ImageMagick (GraphicsMagick reads no Photoshop files); then
# miniaro's peak memory, which must stay within width x height x 4 bytes
# + 20 MB.
#
#   bench/compare_psd.sh [build folder] [work folder]
#
# Each command runs three times; the best wall time counts.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/miniaro-bench-psd}
mkdir -p "$work/bin"

make_input() {  # name, convert options
    if [ ! -f "$work/$1.psd" ]; then
        echo "making $work/$1.psd (6000 x 4000)"
        convert -size 1500x1000 plasma:fractal -seed 7 -blur 0x1 -resize 6000x4000! \
            -attenuate 0.3 +noise Gaussian -depth 8 $2 "$work/$1.psd"
    fi
}
make_input raw "-compress none"
make_input rle "-compress RLE"
make_input cmyk "-colorspace CMYK -compress none"

cp "$build/miniaro" "$work/bin/miniaro"
cat > "$work/bin/miniaro.ini" <<INI
[Options]
TYPE=0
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

for f in raw rle cmyk; do
    input=$work/$f.psd
    echo "== $f.psd"
    name=miniaro; best "$work/bin/miniaro" "$input"
    if command -v convert > /dev/null; then
        # [0]: the merged image, as miniaro reads it (the layers follow it).
        name=ImageMagick; best convert "$input[0]" -filter Lanczos -resize 180x180 "$work/im_th.bmp"
    fi
    if [ -x /usr/bin/time ]; then
        kb=$(/usr/bin/time -f %M "$work/bin/miniaro" "$input" 2>&1 >/dev/null | tail -1)
        limit=$(( (6000 * 4000 * 4 + 20 * 1024 * 1024) / 1024 ))
        printf '%-16s %6d KiB (limit %d KiB)\n' "peak memory" "$kb" "$limit"
    fi
done
