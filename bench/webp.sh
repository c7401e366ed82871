#!/bin/bash
# WebP thumbnails against vipsthumbnail, side by side in one hyperfine run:
# a 6000 x 4000 photo as lossy WebP (quality 90) and lossless WebP, made
# into a 180 px thumbnail with Lanczos3 by the batch program (BMP out, no
# sharpening), by the file managers' thumbnailer (PNG out) and by
# vipsthumbnail (--size 180, its Lanczos3 default, PNG out). Then the peak
# memory of each (GNU time's maximum resident set).
#
#   bench/webp.sh [path/to/miniaro] [runs]
#
# The file managers' thumbnailer is taken from beside the program.
set -euo pipefail

runs=${2:-10}
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=bench/need.sh
. "$here/need.sh"
# shellcheck source=bench/inputs.sh
. "$here/inputs.sh"
exe=$(miniaro_program "${1:-$(dirname "$here")/build/miniaro}" webp)
build=$(dirname "$exe")
need hyperfine:hyperfine convert:imagemagick cwebp:webp vipsthumbnail:libvips-tools /usr/bin/time:time
cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
work=$(mktemp -d /tmp/miniaro-bench-webp-XXXXXX)
trap 'rm -rf "$work"' EXIT

base=$(cached_photo_ppm "$cache" 6000 4000)
for kind in lossy lossless; do
    f=$cache/photo6000x4000-$kind.webp
    [ -s "$f" ] && continue
    echo "making $f (once) ..." >&2
    if [ $kind = lossy ]; then q=(-q 90); else q=(-lossless -z 1); fi
    cwebp -quiet "${q[@]}" "$base" -o "$f.tmp" && mv "$f.tmp" "$f"
done

cp "$exe" "$build/miniaro-webp.so" "$work/"
printf '[Options]\nTYPE=0\nSizing=0\nWide=180\nFilter=6\nSharpen=0\n' > "$work/miniaro.ini"
args=()
for kind in lossy lossless; do
    cp "$cache/photo6000x4000-$kind.webp" "$work/$kind.webp"
    args+=(-n "miniaro $kind" "$work/miniaro $work/$kind.webp"
           -n "thumbnailer $kind" "$build/miniaro-thumbnailer -s 180 $work/$kind.webp $work/t-$kind.png"
           -n "vipsthumbnail $kind" "vipsthumbnail $work/$kind.webp --size 180 -o $work/v-$kind.png")
done
hyperfine -N --warmup 1 --runs "$runs" "${args[@]}" --export-markdown "$work/speed.md" > /dev/null
cat "$work/speed.md"

echo
echo "peak memory (KB):"
for kind in lossy lossless; do
    for cmd in "$work/miniaro $work/$kind.webp" "$build/miniaro-thumbnailer -s 180 $work/$kind.webp $work/t.png" \
               "vipsthumbnail $work/$kind.webp --size 180 -o $work/v.png"; do
        printf '%-12s %-50s %s\n' "$kind" "${cmd##*/}" "$(/usr/bin/time -f %M $cmd 2>&1 >/dev/null | tail -1)"
    done
done
