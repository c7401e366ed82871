#!/bin/bash
# HEIC and AVIF thumbnails against vipsthumbnail, side by side in one
# hyperfine run: a 6000 x 4000 photo as HEIC (heif-enc, quality 50) and as
# AVIF (avifenc, quantizer 20 to 30, speed 8), made into a 180 px thumbnail
# with Lanczos3 by the batch program (BMP out, no sharpening), by the file
# managers' thumbnailer (PNG out) and by vipsthumbnail (--size 180, its
# Lanczos3 default, PNG out). Then the peak memory of each (GNU time's
# maximum resident set) and CPU time, which a busy machine disturbs less
# than the wall time. The inputs carry no thumbnail image, so every
# program decodes the primary image.
#
#   bench/heif.sh [path/to/miniaro] [runs]
#
# The file managers' thumbnailer is taken from beside the program.
set -euo pipefail

runs=${2:-5}
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=bench/need.sh
. "$here/need.sh"
# shellcheck source=bench/inputs.sh
. "$here/inputs.sh"
exe=$(miniaro_program "${1:-$(dirname "$here")/build/miniaro}" heif)
build=$(dirname "$exe")
need hyperfine:hyperfine convert:imagemagick cjpeg:libjpeg-turbo-progs heif-enc:libheif-examples avifenc:libavif-bin \
    vipsthumbnail:libvips-tools /usr/bin/time:time
cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
work=$(mktemp -d /tmp/miniaro-bench-heif-XXXXXX)
trap 'rm -rf "$work"' EXIT

base=$(cached_photo_ppm "$cache" 6000 4000)
jpeg=$cache/photo6000x4000q90.jpg
[ -s "$jpeg" ] || make_input jpeg "$base" "$jpeg"
heic=$cache/photo6000x4000-q50.heic
avif=$cache/photo6000x4000.avif
if [ ! -s "$heic" ]; then
    echo "making $heic (once, slow) ..." >&2
    heif-enc -q 50 -o "$cache/tmp.heic" "$jpeg" >/dev/null && mv "$cache/tmp.heic" "$heic"
fi
if [ ! -s "$avif" ]; then
    echo "making $avif (once, slow) ..." >&2
    avifenc -s 8 -j 2 --min 20 --max 30 "$jpeg" "$cache/tmp.avif" >/dev/null && mv "$cache/tmp.avif" "$avif"
fi

# The program beside its module and its settings file.
cp "$exe" "$build/miniaro-heif.so" "$work/"
printf '[Options]\nTYPE=0\nSizing=0\nWide=180\nFilter=6\nSharpen=0\n' > "$work/miniaro.ini"
cp "$heic" "$work/photo.heic"
cp "$avif" "$work/photo.avif"
args=()
for ext in heic avif; do
    args+=(-n "miniaro $ext" "$work/miniaro $work/photo.$ext"
           -n "thumbnailer $ext" "$build/miniaro-thumbnailer -s 180 $work/photo.$ext $work/t-$ext.png"
           -n "vipsthumbnail $ext" "vipsthumbnail $work/photo.$ext --size 180 -o $work/v-$ext.png")
done
hyperfine -N --warmup 1 --runs "$runs" "${args[@]}" --export-markdown "$work/speed.md" > /dev/null
cat "$work/speed.md"

echo
echo "peak memory (KB) and CPU time (user + system, s) of one run:"
for ext in heic avif; do
    for cmd in "$work/miniaro $work/photo.$ext" "$build/miniaro-thumbnailer -s 180 $work/photo.$ext $work/t.png" \
               "vipsthumbnail $work/photo.$ext --size 180 -o $work/v.png"; do
        printf '%-6s %-50s %s\n' "$ext" "${cmd##*/}" "$(/usr/bin/time -f '%M %U+%S' $cmd 2>&1 >/dev/null | tail -1)"
    done
done
