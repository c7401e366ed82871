#!/bin/sh
# Side by side on a 6000 x 4000 PCX file, 8-bit with its trailing palette and
# 24-bit (three colour planes), both run-length encoded as ImageMagick writes
# them: miniaro's 180-pixel thumbnail against ImageMagick's, best wall time
# of three runs each, and miniaro's peak memory against the budget of
# width x height x 4 bytes + 20 MB. Fails when miniaro takes more than half
# of ImageMagick's time or more memory than the budget.
#
# Usage: bench/compare_pcx.sh [path/to/miniaro]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
[ -x "$exe" ] || { echo "miniaro not found: build it or give its path" >&2; exit 1; }
command -v convert >/dev/null 2>&1 || { echo "ImageMagick (convert) missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing" >&2; exit 1; }
. "$here/best_of_three.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Its own copy, so that no settings file applies.
cp "$exe" "$work/miniaro"
cd "$work"

echo "generating 6000 x 4000 PCX files..."
convert -size 6000x4000 plasma:fractal -blur 0x2 -depth 8 in.ppm
convert in.ppm +dither -colors 256 -type palette pcx:in8.pcx
convert in.ppm pcx:in24.pcx
rm in.ppm

budget_kb=$(( (6000 * 4000 * 4 + 20 * 1024 * 1024) / 1024 ))
status=0
for f in in8 in24; do
    echo "== $f.pcx -> 180 px =="
    m=$(name=miniaro best ./miniaro "$f.pcx" | awk '{print $2}')
    i=$(name=convert best convert "$f.pcx" -thumbnail 180x180 "${f}_im.bmp" | awk '{print $2}')
    test -s "${f}_th.bmp" || { echo "miniaro wrote no thumbnail" >&2; exit 1; }
    kb=$(/usr/bin/time -f %M ./miniaro "$f.pcx" 2>&1 >/dev/null | tail -n 1)
    ratio=$(echo "scale=3; $m / $i" | bc)
    echo "miniaro $m s, convert $i s, ratio $ratio; peak $kb KB (budget $budget_kb KB)"
    [ "$(echo "$ratio <= 0.5" | bc)" = 1 ] || { echo "slower than half of ImageMagick" >&2; status=1; }
    [ "$kb" -le "$budget_kb" ] || { echo "above the memory budget" >&2; status=1; }
done
exit $status
