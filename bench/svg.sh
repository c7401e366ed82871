#!/bin/bash
# SVG side by side: miniaro and vipsthumbnail make a 180 px thumbnail of one
# 6000 x 4000 drawing (a gradient sky, 160 stroked lines, 400 translucent
# stroked circles and 60 lines of text, 66 KB) in one hyperfine run, then
# each one's peak memory on the same job (GNU time). Both draw through
# librsvg at the size wanted: miniaro at the thumbnail's size (Lanczos3
# passes it through), sharpened; vipsthumbnail with its defaults (-s 180:
# librsvg at the thumbnail's scale, its lanczos3 reduce). Target: miniaro
# <= 0.5 x.
#
#   bench/svg.sh [path/to/miniaro] [runs]
#
# The drawing is kept in $MINIARO_BENCH_CACHE (default
# /tmp/miniaro-bench-cache).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-10}

. "$here/need.sh"
. "$here/inputs.sh"
exe=$(miniaro_program "$exe" svg)
module=$(dirname "$exe")/miniaro-svg.so
need vipsthumbnail:libvips-tools hyperfine:hyperfine /usr/bin/time:time python3:python3

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
input=$cache/drawing6000x4000.svg
if [ ! -s "$input" ]; then
    python3 - "$input.tmp" <<'PY'
import random, sys
random.seed(7)
W, H = 6000, 4000
o = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">',
     '<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#6fa8dc"/>'
     '<stop offset="1" stop-color="#fdf6e3"/></linearGradient></defs>',
     f'<rect width="{W}" height="{H}" fill="url(#sky)"/>']
for i in range(0, W, 37):
    o.append(f'<line x1="{i}" y1="0" x2="{i + 900}" y2="{H}" stroke="#222" '
             f'stroke-width="{random.choice([3, 5, 8])}" stroke-opacity="0.7"/>')
for i in range(400):
    x, y, r = random.uniform(0, W), random.uniform(0, H), random.uniform(20, 300)
    o.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.1f}" fill="#{random.randrange(1 << 24):06x}" '
             'fill-opacity="0.6" stroke="#000" stroke-width="6"/>')
for i in range(60):
    o.append(f'<text x="{random.uniform(0, W - 2000):.0f}" y="{random.uniform(200, H):.0f}" '
             f'font-family="DejaVu Sans" font-size="{random.choice([120, 200, 320])}" fill="#102040">'
             f'Miniaro {i} thumbnails</text>')
o.append('</svg>')
open(sys.argv[1], 'w').write('\n'.join(o) + '\n')
PY
    mv "$input.tmp" "$input"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cp "$exe" "$module" "$work/"
printf '[Options]\nWide=180\nSizing=0\nFilter=6\nSharpen=1\nTYPE=0\n' > "$work/miniaro.ini"
cp "$input" "$work/drawing.svg"
cd "$work"
env -u DISPLAY -u WAYLAND_DISPLAY hyperfine --style basic -N --warmup 2 --runs "$runs" \
    -n miniaro "./miniaro drawing.svg" \
    -n vipsthumbnail "vipsthumbnail -s 180 -o vips.png drawing.svg"
test -s drawing_th.bmp || { echo "miniaro wrote no thumbnail" >&2; exit 1; }
for i in 1 2 3; do
    env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f "miniaro peak %M KB" ./miniaro drawing.svg
    /usr/bin/time -f "vipsthumbnail peak %M KB" vipsthumbnail -s 180 -o vips.png drawing.svg
done 2>&1 | sort | uniq -c
