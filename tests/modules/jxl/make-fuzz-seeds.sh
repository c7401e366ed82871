#!/bin/sh
# Makes the jxl fuzz target's seeds with libjxl's own encoder: small pictures
# in each kind of coding (lossy, lossless, progressive, alpha, grey, an
# animation, a recompressed JPEG with Exif), written into fuzz/corpus/jxl.
set -e
cd "$(dirname "$0")/../../../fuzz/corpus/jxl"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
convert -size 24x16 -seed 1 plasma:fractal -depth 8 "$t/p.png"
cjxl "$t/p.png" seed-lossy.jxl -d 2 -e 3
cjxl "$t/p.png" seed-lossless.jxl -d 0 -e 3
cjxl "$t/p.png" seed-progressive.jxl -d 2 -p
convert "$t/p.png" -alpha set -channel A -fx 'i/w' +channel -depth 8 "$t/a.png"
cjxl "$t/a.png" seed-alpha.jxl -d 1
convert "$t/p.png" -colorspace gray -depth 8 "$t/g.pgm"
cjxl "$t/g.pgm" seed-grey.jxl -d 0
convert "$t/p.png" \( "$t/p.png" -negate \) -loop 0 "$t/anim.gif"
cjxl "$t/anim.gif" seed-animation.jxl
convert -size 64x64 -seed 2 plasma:fractal -quality 80 "$t/j.jpg"
exiftool -q -Orientation=6 -n -overwrite_original "$t/j.jpg" 2>/dev/null || true
cjxl "$t/j.jpg" seed-jpeg.jxl
