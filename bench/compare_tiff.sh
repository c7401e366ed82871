#!/bin/sh
# Side by side, for each TIFF layout below: one 6000 x 4000 RGB picture
# (gradients and noise, like a photo) made into a 180-pixel Lanczos thumbnail
# by miniaro (BMP output) and by vipsthumbnail, in one hyperfine run per
# layout, then the peak memory of both on the same job.
#
#   bench/compare_tiff.sh [path/to/miniaro] [runs] [layouts...]
#
# Layouts: lzw, zip, packbits (tiffcp's rows per strip), lzw2 (LZW with
# horizontal differencing), lzw1 and zip1 (one row per strip, 4,000 strips,
# what tiffcp writes by default for wide pictures), lzwall and zipall (one
# strip for the whole picture), tiled (LZW in 256 x 256 tiles).
# Without a path the build/miniaro of this checkout is used. ImageMagick,
# libtiff's tools, vipsthumbnail, hyperfine and GNU time are installed from
# Debian when missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
layouts=${*:-lzw zip packbits}
[ -x "$exe" ] || { echo "miniaro not found at $exe: build it or give its path" >&2; exit 1; }

. "$here/need.sh"
need convert:imagemagick tiffcp:libtiff-tools vipsthumbnail:libvips-tools hyperfine:hyperfine \
    /usr/bin/time:time python3:python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Its own copy, so that only this settings file applies.
cp "$exe" "$work/miniaro"
cat > "$work/miniaro.ini" <<INI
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
cd "$work"
export MAGICK_MEMORY_LIMIT=4GiB MAGICK_AREA_LIMIT=4GiB MAGICK_DISK_LIMIT=8GiB

echo "making a 6000 x 4000 picture (gradients and noise, like a photo)..."
convert -size 1500x1000 plasma:fractal -seed 7 -blur 0x1 -resize 6000x4000! -attenuate 0.3 +noise Gaussian \
    -depth 8 -type TrueColor -compress none base.tif

printf '\n%-9s %8s %12s %12s %7s %12s %12s\n' layout "file" "miniaro" "vips" ratio "miniaro mem" "vips mem"
for l in $layouts; do
    case $l in
        lzw) tiffcp -c lzw base.tif in.tif ;;
        zip) tiffcp -c zip base.tif in.tif ;;
        packbits) tiffcp -c packbits base.tif in.tif ;;
        lzw2) tiffcp -c lzw:2 base.tif in.tif ;;
        lzw1) tiffcp -c lzw -r 1 base.tif in.tif ;;
        zip1) tiffcp -c zip -r 1 base.tif in.tif ;;
        lzwall) tiffcp -c lzw -r 4000 base.tif in.tif ;;
        zipall) tiffcp -c zip -r 4000 base.tif in.tif ;;
        tiled) tiffcp -c lzw -t base.tif in.tif ;;
        *) echo "unknown layout $l" >&2; exit 2 ;;
    esac
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$l.json" \
        -n miniaro "./miniaro in.tif" \
        -n vips "vipsthumbnail in.tif -s 180 -o vips_th.png" >/dev/null 2>&1
    test -s in_th.bmp || { echo "miniaro wrote no thumbnail of the $l file" >&2; exit 1; }
    mkb=$(/usr/bin/time -f %M ./miniaro in.tif 2>&1 >/dev/null | tail -n 1)
    vkb=$(/usr/bin/time -f %M vipsthumbnail in.tif -s 180 -o vips_th.png 2>&1 >/dev/null | tail -n 1)
    python3 - "$l" "$l.json" "$(du -m in.tif | cut -f1)" "$mkb" "$vkb" <<'PY'
import json, sys
layout, path, mb, mkb, vkb = sys.argv[1:]
res = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
m, v = res["miniaro"], res["vips"]
print(f"{layout:<9} {mb:>5} MB {m * 1000:9.0f} ms {v * 1000:9.0f} ms {m / v:7.2f} "
      f"{int(mkb) // 1024:9d} MB {int(vkb) // 1024:9d} MB")
PY
    rm -f in.tif in_th.bmp vips_th.png
done
echo
echo "medians of $runs runs; ratio = miniaro / vipsthumbnail (the target is at most 0.8, 0.6 for lzw1 and zip1)"
allowance=$(( (6000 * 4000 * 3 + 20 * 1024 * 1024) / 1024 / 1024 ))
echo "memory allowance for miniaro: $allowance MB (width x height x 3 + 20 MB)"
