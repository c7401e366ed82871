#!/bin/bash
# What photo metadata costs, and where the colour conversion belongs.
#
#   bench/photos.sh [build-dir] [runs]
#
# 1. Speed, side by side in one hyperfine run: a 6000 x 4000 quality-90 JPEG
#    made into a 180 px thumbnail, plain, with an Adobe RGB profile (colord's
#    AdobeRGB1998.icc in an APP2 segment) and with an EXIF orientation of 6
#    (a quarter turn), by the batch program (every pixel decoded) and by the
#    file managers' thumbnailer (draft decoding). The profile may cost at
#    most 1.15 x the plain file; the turn nothing measurable.
# 2. Quality: the thumbnail converted after resampling (what the program
#    does) against the source converted first by lcms's tificc and then
#    resampled, as PSNR in dB, on a few pictures with an Adobe RGB profile.
set -euo pipefail

build=$(readlink -f "${1:-build}")
runs=${2:-10}
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=bench/need.sh
. "$here/need.sh"
need hyperfine:hyperfine convert:imagemagick tificc:liblcms2-utils
adobe=/usr/share/color/icc/colord/AdobeRGB1998.icc
[ -f "$adobe" ] || need /usr/share/color/icc/colord/AdobeRGB1998.icc:colord-data
work=$(mktemp -d /tmp/miniaro-bench-photos-XXXXXX)
trap 'rm -rf "$work"' EXIT
cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"

# insert.py IN OUT KIND: the JPEG with an APP2 profile or an APP1 EXIF
# orientation 6 inserted after SOI.
cat > "$work/insert.py" <<'PY'
import struct, sys
src, dst, kind = sys.argv[1:4]
d = open(src, 'rb').read()
if kind == 'icc':
    p = open(sys.argv[4], 'rb').read()
    seg = b'ICC_PROFILE\0\x01\x01' + p
    marker = b'\xff\xe2'
else:
    seg = b'Exif\0\0II*\0' + struct.pack('<IHHHIHHI', 8, 1, 274, 3, 1, 6, 0, 0)
    marker = b'\xff\xe1'
open(dst, 'wb').write(d[:2] + marker + struct.pack('>H', len(seg) + 2) + seg + d[2:])
PY

input=$cache/photo6000x4000q90.jpg
if [ ! -s "$input" ]; then
    echo "making $input (once) ..." >&2
    convert -size 600x400 -seed 7 plasma:fractal -resize '6000x4000!' -attenuate 0.4 +noise Gaussian \
        -quality 90 "$input"
fi
cp "$input" "$work/plain.jpg"
python3 "$work/insert.py" "$work/plain.jpg" "$work/adobe.jpg" icc "$adobe"
python3 "$work/insert.py" "$work/plain.jpg" "$work/turned.jpg" exif

cp "$build/miniaro" "$work/miniaro"
cat > "$work/miniaro.ini" <<INI
[Options]
TYPE=3
Sizing=0
Wide=180
INI
thumb="$build/miniaro-thumbnailer -s 180"
echo "== speed: 6000 x 4000 JPEG, 180 px thumbnail"
hyperfine -N --warmup 2 --runs "$runs" --export-markdown "$work/speed.md" \
    -n "batch plain" "$work/miniaro $work/plain.jpg" \
    -n "batch Adobe RGB" "$work/miniaro $work/adobe.jpg" \
    -n "batch orientation 6" "$work/miniaro $work/turned.jpg" \
    -n "thumbnailer plain" "$thumb $work/plain.jpg $work/t1.png" \
    -n "thumbnailer Adobe RGB" "$thumb $work/adobe.jpg $work/t2.png" \
    -n "thumbnailer orientation 6" "$thumb $work/turned.jpg $work/t3.png" > /dev/null
cat "$work/speed.md"

echo
echo "== where to convert: thumbnail converted after resampling vs source converted first (PSNR, dB)"
convert -size 400x267 -seed 3 plasma:fractal -resize '1500x1000!' "$work/q1.tif"
convert wizard: -resize 400% "$work/q2.tif"
convert logo: -resize 200% "$work/q3.tif"
convert -size 1200x800 gradient:'#ff0000-#00ff40' \( -size 1200x800 gradient:'#0000ff-#ffff00' -rotate 90 -resize '1200x800!' \) \
    -compose blend -define compose:args=50 -composite "$work/q4.tif"
for n in 1 2 3 4; do
    # The pictures' numbers taken as Adobe RGB: the profile embedded.
    convert "$work/q$n.tif" -strip -compress none -profile "$adobe" "$work/a$n.tif"
    tificc -t0 -i"$adobe" "$work/a$n.tif" "$work/s$n.tif" > /dev/null 2>&1
    convert "$work/s$n.tif" -strip -compress none "$work/s$n-plain.tif"
    "$work/miniaro" "$work/a$n.tif"
    "$work/miniaro" "$work/s$n-plain.tif"
    printf '  %-34s %s\n' "$(identify -format '%wx%h' "$work/a$n.tif") picture $n" \
        "$(compare -metric PSNR "$work/a${n}_th.png" "$work/s$n-plain_th.png" null: 2>&1 || true)"
done
