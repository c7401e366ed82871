#!/bin/sh
# Side by side, GIF output and GIF input:
#  (1) a 3200 x 2400 BMP made into a 1600 x 1200 GIF (FixedSize 6, Lanczos3,
#      sharpening on, TYPE 2: octree to 256 colours with Floyd-Steinberg)
#      against ImageMagick and GraphicsMagick doing the same resize and
#      256-colour reduction;
#  (2) a 60-frame 640 x 480 animated GIF made into a 180 px BMP thumbnail
#      against the same tools reading the whole file and keeping frame 0.
#
#   bench/compare_gif.sh [build folder] [work folder]
#
# Each command runs three times; the best wall time counts.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/miniaro-bench-gif}
mkdir -p "$work/out" "$work/in"
big=$work/in/big.bmp
anim=$work/in/anim.gif

if [ ! -f "$big" ]; then
    echo "making $big (3200 x 2400, photographic noise and gradients)"
    convert -seed 7 -size 800x600 plasma:fractal -blur 0x1 -resize 3200x2400! \
        -attenuate 0.3 +noise Gaussian -type TrueColor "BMP3:$big"
fi
if [ ! -f "$anim" ]; then
    echo "making $anim (60 frames of 640 x 480)"
    convert -seed 3 -size 640x480 plasma:fractal -colors 256 "$work/in/f0.gif"
    frames=""
    i=0
    while [ $i -lt 60 ]; do
        frames="$frames ( $work/in/f0.gif -roll +$((i * 11))+$((i * 7)) )"
        i=$((i + 1))
    done
    # shellcheck disable=SC2086
    convert -delay 4 -loop 0 $frames "$anim"
    rm -f "$work/in/f0.gif"
fi

setup() {  # $1: folder, then INI lines
    dir=$1
    shift
    mkdir -p "$dir"
    cp "$build/miniaro" "$dir/miniaro"
    { echo "[Options]"; for l in "$@"; do echo "$l"; done; } > "$dir/miniaro.ini"
}

# best COMMAND...: the best wall time of three runs, printed after $name.
. "$here/bench/best_of_three.sh"

echo "(1) 3200 x 2400 BMP -> 1600 x 1200 GIF, 256 colours"
setup "$work/gifout" TYPE=2 FixedSize=6 Filter=6 Sharpen=1 Clip=0 "Folder=$work/out/" Identity=_th
name=miniaro; best "$work/gifout/miniaro" "$big"
name=ImageMagick; best convert "$big" -filter Lanczos -resize 1600x1200! -dither FloydSteinberg -colors 256 \
    "$work/out/im.gif"
if command -v gm > /dev/null; then
    name=GraphicsMagick; best gm convert "$big" -filter Lanczos -resize 1600x1200! -colors 256 "$work/out/gm.gif"
fi

echo "(2) 60-frame 640 x 480 GIF -> 180 px BMP thumbnail of frame 0"
setup "$work/gifin" TYPE=0 FixedSize=0 Sizing=0 Wide=180 Filter=6 Sharpen=1 Clip=0 "Folder=$work/out/" Identity=_th
name=miniaro; best "$work/gifin/miniaro" "$anim"
name=ImageMagick; best convert "$anim" -delete 1--1 -resize 180x180 "$work/out/im_anim.bmp"
if command -v gm > /dev/null; then
    # GraphicsMagick has no -delete: it is asked for frame 0 alone, so it does
    # not decode the other 59 frames as the others do.
    name="GM (frame 0)"; best gm convert "$anim[0]" -resize 180x180 "$work/out/gm_anim.bmp"
fi
