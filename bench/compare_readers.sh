#!/bin/sh
# Side by side, for each of the raster readers' formats below: one 6000 x 4000
# picture made into a 180-pixel Lanczos thumbnail (BMP output) by miniaro and
# by ImageMagick, in one hyperfine run per format, then miniaro's peak memory
# on the same job against its allowance of width x height x 4 bytes + 20 MB.
#
#   bench/compare_readers.sh [path/to/miniaro] [runs] [formats...]
#
# Formats: psd (raw), sgi (run-length), ppm (raw), pcx (8-bit palette).
# Without a path the build/miniaro of this checkout is used. ImageMagick,
# hyperfine and GNU time are installed from Debian when missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
formats=${*:-psd sgi ppm pcx}
[ -x "$exe" ] || { echo "miniaro not found at $exe: build it or give its path" >&2; exit 1; }

. "$here/need.sh"
. "$here/inputs.sh"
need convert:imagemagick hyperfine:hyperfine /usr/bin/time:time python3:python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Its own copy, so that no settings file applies: 180 px, Lanczos3,
# sharpening, BMP output beside the input.
cp "$exe" "$work/miniaro"
cd "$work"
# ImageMagick's default limits would make it page to disk on these sizes.
export MAGICK_MEMORY_LIMIT=4GiB MAGICK_AREA_LIMIT=4GiB MAGICK_DISK_LIMIT=8GiB

echo "making a 6000 x 4000 picture (gradients and noise, like a photo)..."
make_photo_ppm base.ppm 6000 4000

for f in $formats; do
    case $f in
        psd | sgi | ppm | pcx) make_input "$f" base.ppm "in.$f" ;;
        *) echo "unknown format $f" >&2; exit 2 ;;
    esac
    echo
    echo "== $f: $(du -h "in.$f" | cut -f1) file, 6000 x 4000 -> 180 px =="
    hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$f.json" \
        -n miniaro "./miniaro in.$f" \
        -n ImageMagick "convert in.$f -filter Lanczos -resize 180x180 im_th.bmp" >/dev/null
    test -s in_th.bmp || { echo "miniaro wrote no thumbnail of in.$f" >&2; exit 1; }
    python3 - "$f.json" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
m, im = res["miniaro"], res["ImageMagick"]
print(f"miniaro      {m * 1000:8.1f} ms (median)")
print(f"ImageMagick  {im * 1000:8.1f} ms (median)   miniaro / ImageMagick = {m / im:.3f}")
PY
    kb=$(/usr/bin/time -f %M ./miniaro "in.$f" 2>&1 >/dev/null | tail -n 1)
    allowance=$(( (6000 * 4000 * 4 + 20 * 1024 * 1024) / 1024 ))
    echo "miniaro peak memory: $((kb / 1024)) MB (allowance $((allowance / 1024)) MB)"
    rm -f "in.$f" in_th.bmp im_th.bmp
done
