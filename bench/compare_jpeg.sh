#!/bin/bash
# Side-by-side speed of a JPEG thumbnail: a 6000 x 4000 quality-90 JPEG made
# into a 180 px Lanczos3 thumbnail by miniaro, vipsthumbnail, GraphicsMagick
# and ImageMagick, next to `djpeg -dct float` alone (the decoding floor:
# miniaro decodes every pixel at full scale).
#
#   bench/compare_jpeg.sh [path/to/miniaro] [runs]
#
# Prints, per program, the best wall time and the best user+system CPU time
# of the runs (the machine is shared, so the best of several runs is the
# fairest figure), and miniaro's ratio to djpeg.
set -euo pipefail

exe=${1:-build/miniaro}
runs=${2:-5}
exe=$(readlink -f "$exe")
work=$(mktemp -d /tmp/miniaro-bench-jpeg-XXXXXX)
trap 'rm -rf "$work"' EXIT
cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"

input=$cache/photo6000x4000q90.jpg
if [ ! -s "$input" ]; then
    echo "making $input (once) ..." >&2
    convert -size 600x400 -seed 7 plasma:fractal -resize '6000x4000!' -attenuate 0.4 +noise Gaussian \
        -quality 90 "$input"
fi
cp "$input" "$work/photo.jpg"

cp "$exe" "$work/miniaro"
cat > "$work/miniaro.ini" <<EOF
[Options]
TYPE=1
Sizing=0
Wide=180
Filter=6
Sharpen=0
Quality=80
EOF

# best_of NAME COMMAND...: runs the command $runs times.
best_of() {
    local name=$1
    shift
    local best_wall=999 best_cpu=999
    for ((i = 0; i < runs; i++)); do
        local t0 t1 u0 u1
        t0=$(date +%s.%N)
        read -r u0 < <(awk '{print $14+$15+$16+$17}' /proc/$$/stat)
        "$@" > /dev/null 2>&1 || true
        t1=$(date +%s.%N)
        read -r u1 < <(awk '{print $14+$15+$16+$17}' /proc/$$/stat)
        local wall cpu
        wall=$(echo "$t1 - $t0" | bc -l)
        cpu=$(echo "($u1 - $u0) / $(getconf CLK_TCK)" | bc -l)
        best_wall=$(echo "if ($wall < $best_wall) $wall else $best_wall" | bc -l)
        best_cpu=$(echo "if ($cpu < $best_cpu) $cpu else $best_cpu" | bc -l)
    done
    printf '%-28s wall %6.3f s   cpu %6.3f s\n' "$name" "$best_wall" "$best_cpu"
    eval "wall_${name//[^a-z]/_}=$best_wall"
}

cd "$work"
echo "input: 6000 x 4000, quality 90, $(stat -c %s photo.jpg) bytes; best of $runs runs"
best_of miniaro ./miniaro photo.jpg
test -s photo_th.jpg || { echo "miniaro wrote no thumbnail" >&2; exit 1; }
best_of djpeg djpeg -dct float -outfile /dev/null photo.jpg
command -v vipsthumbnail > /dev/null && best_of vipsthumbnail vipsthumbnail photo.jpg -s 180 -o vips.jpg
command -v gm > /dev/null && best_of graphicsmagick gm convert photo.jpg -filter Lanczos -resize 180x180 gm.jpg
command -v convert > /dev/null && best_of imagemagick convert photo.jpg -filter Lanczos -resize 180x180 im.jpg
printf 'miniaro / djpeg (wall): %.2f\n' "$(echo "$wall_miniaro / $wall_djpeg" | bc -l)"
