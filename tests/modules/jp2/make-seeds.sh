#!/bin/sh
# Makes the jp2 fuzz target's seeds (fuzz/seeds/jp2) with OpenJPEG's own
# encoder: tiny pictures in the variants the module maps differently (JP2
# and bare code streams; grey, grey and alpha, RGB, RGBA; 12-bit and signed
# samples; subsampled chroma; tiles with image and tile offsets; lossy with
# several layers and precincts). Run once from the repository's top; the
# files are committed.
set -eu
out=fuzz/seeds/jp2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
# raw NAME WIDTH HEIGHT COMPONENTS BYTES-PER-SAMPLE: a raw file of a pattern.
raw() {
    python3 -c "
import sys
w, h, c, b = map(int, sys.argv[2:6])
data = bytes((x * 7 + y * 13 + k * 61 + (x * y) % 5) & 0xFF for k in range(c) for y in range(h) for x in range(w * b))
open(sys.argv[1], 'wb').write(data)" "$work/$1.raw" "$2" "$3" "$4" "$5"
}
enc() {
    name=$1
    shift
    opj_compress "$@" -o "$out/$name" >/dev/null
}
raw rgb 16 12 3 1
raw grey 16 12 1 1
raw ga 16 12 2 1
raw rgba 16 12 4 1
raw rgb12 16 12 3 2
python3 -c "
import sys
open(sys.argv[1], 'wb').write(bytes((x * 9 + y * 3) & 0xFF for y in range(12) for x in range(16)) + bytes(range(0, 192, 4)) * 2)" "$work/ycc.raw"
enc rgb.jp2 -i "$work/rgb.raw" -F 16,12,3,8,u -n 2
enc grey.j2k -i "$work/grey.raw" -F 16,12,1,8,u -n 3
enc grey-alpha.jp2 -i "$work/ga.raw" -F 16,12,2,8,u -n 2
enc rgba.jp2 -i "$work/rgba.raw" -F 16,12,4,8,u -n 2
enc rgb12-signed.j2k -i "$work/rgb12.raw" -F 16,12,3,12,s -n 2
enc ycc420.j2k -i "$work/ycc.raw" -F 16,12,3,8,u@1x1:2x2:2x2 -n 2
enc tiles-offsets.j2k -i "$work/rgb.raw" -F 16,12,3,8,u -t 8,8 -d 3,5 -T 1,2 -n 2 -p RPCL
enc lossy-layers.jp2 -i "$work/rgb.raw" -F 16,12,3,8,u -I -r 40,20,10 -c '[8,8],[4,4]' -SOP -EPH -n 3
