#!/bin/bash
# Camera raw: miniaro and vipsthumbnail make a 180 px thumbnail of one
# 6000 x 4000 DNG (a 12-bit RGGB mosaic of the photo-like picture that
# bench/inputs.sh makes, with a full-size quality-90 JPEG preview in IFD0,
# as cameras store it) side by side in one hyperfine run, then each one's
# peak memory (GNU time). vipsthumbnail runs with its defaults (-s 180,
# Lanczos3); it reads the DNG as a TIFF, whose first image is the preview.
# miniaro runs from a folder whose miniaro.ini sets 180 px, Lanczos3,
# sharpening and BMP output. A second run takes the same DNG without its
# preview, which miniaro decodes at half size through LibRaw, against
# LibRaw's own `dcraw_emu -h` (half size to a PPM) as the floor.
#
#   bench/raw.sh [path/to/miniaro] [runs]
#
# The input is kept in $MINIARO_BENCH_CACHE (default /tmp/miniaro-bench-cache).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-10}

. "$here/need.sh"
. "$here/inputs.sh"
exe=$(miniaro_program "$exe" raw)
module=$(dirname "$exe")/miniaro-raw.so
need convert:imagemagick vipsthumbnail:libvips-tools dcraw_emu:libraw-bin cjpeg:libjpeg-turbo-progs hyperfine:hyperfine \
    /usr/bin/time:time python3:python3

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

base=$(cached_photo_ppm "$cache" 6000 4000)
src=$cache/raw6000x4000.dng
if [ ! -s "$src" ]; then
    echo "making $src ..." >&2
    python3 "$repo/tests/modules/raw/make_fixtures.py" --from "$base" "$src.tmp" && mv "$src.tmp" "$src"
fi
bare=$cache/raw6000x4000-nopreview.dng
if [ ! -s "$bare" ]; then
    echo "making $bare ..." >&2
    python3 "$repo/tests/modules/raw/make_fixtures.py" --from "$base" "$bare.tmp" --no-preview && mv "$bare.tmp" "$bare"
fi

mkdir -p "$work/m"
cp "$exe" "$module" "$work/m/"
printf '[Options]\nWide=180\nSizing=0\nFilter=6\nSharpen=1\nTYPE=0\n' > "$work/m/miniaro.ini"
in=$work/in.dng
ln -sf "$src" "$in"

echo "== camera raw, $(du -m --apparent-size "$src" | cut -f1) MB DNG, 6000 x 4000: 180 px, $runs runs (load: $(cut -d' ' -f1-3 /proc/loadavg)) =="
hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/raw.json" \
    -n miniaro "$work/m/miniaro $in" \
    -n vipsthumbnail "vipsthumbnail $in -s 180 -o $work/vips_th.ppm" >/dev/null
test -s "$work/in_th.bmp" || { echo "miniaro wrote no thumbnail" >&2; exit 1; }

peak_mb() {
    local kb
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    echo $(((kb + 512) / 1024))
}
mem_m=$(peak_mb "$work/m/miniaro" "$in")
mem_v=$(peak_mb vipsthumbnail "$in" -s 180 -o "$work/vips_th.ppm")
python3 - "$work/raw.json" "$mem_m" "$mem_v" <<'PY'
import json, sys
med = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
m, v = med["miniaro"], med["vipsthumbnail"]
print(f"  miniaro        {m * 1000:8.1f} ms  {sys.argv[2]:>5s} MB")
print(f"  vipsthumbnail  {v * 1000:8.1f} ms  {sys.argv[3]:>5s} MB")
print(f"  miniaro / vipsthumbnail = {m / v:.2f}")
PY

echo
echo "== the same DNG without a preview (half-size processing), $runs runs =="
ln -sf "$bare" "$work/bare.dng"
hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/bare.json" \
    -n miniaro "$work/m/miniaro $work/bare.dng" \
    -n "dcraw_emu -h" "dcraw_emu -h -Z $work/half.ppm $work/bare.dng" >/dev/null
mem_m=$(peak_mb "$work/m/miniaro" "$work/bare.dng")
mem_d=$(peak_mb dcraw_emu -h -Z "$work/half.ppm" "$work/bare.dng")
python3 - "$work/bare.json" "$mem_m" "$mem_d" <<'PY'
import json, sys
med = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
m, d = med["miniaro"], med["dcraw_emu -h"]
print(f"  miniaro        {m * 1000:8.1f} ms  {sys.argv[2]:>5s} MB")
print(f"  dcraw_emu -h   {d * 1000:8.1f} ms  {sys.argv[3]:>5s} MB")
print(f"  miniaro / dcraw_emu -h = {m / d:.2f}")
PY
