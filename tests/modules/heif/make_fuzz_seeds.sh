#!/bin/sh
# Makes the heif fuzz target's seeds (fuzz/corpus/heif) with libheif's and
# libavif's own encoders: small HEIC and AVIF files with alpha, a thumbnail,
# more than 8 bits, a rotation, Exif and an ICC profile.
#   tests/modules/heif/make_fuzz_seeds.sh [repository]
set -eu
repo=${1:-$(cd "$(dirname "$0")/../../.." && pwd)}
out=$repo/fuzz/corpus/heif
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$out"
convert -size 24x16 gradient:navy-orange -depth 8 PNG24:"$work/rgb.png"
convert -size 24x16 gradient:navy-orange \( -size 24x16 gradient:black-white \) -alpha off \
    -compose CopyOpacity -composite -depth 8 PNG32:"$work/alpha.png"
printf 'II*\000\010\000\000\000\001\000\022\001\003\000\001\000\000\000\006\000\000\000\000\000\000\000' > "$work/exif"
heif-enc -q 30 -o "$out/rgb.heic" "$work/rgb.png" >/dev/null
heif-enc -q 30 -t 8 -o "$out/alpha-thumb.heic" "$work/alpha.png" >/dev/null
avifenc --min 40 --max 50 "$work/rgb.png" "$out/rgb.avif" >/dev/null
avifenc --min 40 --max 50 "$work/alpha.png" "$out/alpha.avif" >/dev/null
avifenc -d 10 --min 40 --max 50 --irot 1 --imir 0 --exif "$work/exif" "$work/rgb.png" "$out/rot10.avif" >/dev/null
avifenc --min 40 --max 50 --icc /usr/share/color/icc/Gray.icc -y 400 "$work/rgb.png" "$out/grey-icc.avif" >/dev/null
ls -l "$out"
