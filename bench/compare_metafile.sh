#!/bin/sh
# Whole metafile jobs (180-pixel thumbnails of the LibreOffice drawings in
# tests/metafile/fixtures: a few hundred records, text with its font set-up,
# an embedded bitmap) side by side with a 16 x 16 BMP job of the same
# executable and, when given, of another build (to see what linking the
# metafile player costs a job that does not use it). Target: a metafile job
# under 50 ms.
#
# Usage: bench/compare_metafile.sh [path/to/miniaro] [path/to/other/miniaro] [runs]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
other=${2:-}
runs=${3:-10}
[ -x "$exe" ] || { echo "miniaro not found: build it or give its path" >&2; exit 1; }

. "$here/need.sh"
need hyperfine:hyperfine convert:imagemagick

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cp "$exe" "$work/miniaro"
cp "$repo"/tests/metafile/fixtures/shapes.emf "$repo"/tests/metafile/fixtures/shapes.wmf \
   "$repo"/tests/metafile/fixtures/text.emf "$repo"/tests/metafile/fixtures/bitmap.wmf "$work/"
convert -size 16x16 gradient:white-teal -alpha off -type TrueColor "BMP3:$work/small.bmp"
set -- -n "bmp 16x16" "./miniaro small.bmp"
if [ -n "$other" ]; then
    mkdir "$work/other"
    cp "$other" "$work/other/miniaro"
    cp "$work/small.bmp" "$work/other/"
    set -- "$@" -n "bmp 16x16 (other build)" "other/miniaro other/small.bmp"
fi
cd "$work"
env -u DISPLAY -u WAYLAND_DISPLAY hyperfine --style basic -N --warmup 2 --runs "$runs" "$@" \
    -n "shapes.emf" "./miniaro shapes.emf" -n "shapes.wmf" "./miniaro shapes.wmf" \
    -n "text.emf" "./miniaro text.emf" -n "bitmap.wmf" "./miniaro bitmap.wmf"
for f in shapes.emf shapes.wmf text.emf bitmap.wmf; do
    test -s "${f%.*}_th.bmp" || { echo "miniaro wrote no thumbnail for $f" >&2; exit 1; }
done
