#!/bin/bash
# JPEG 2000 side by side: miniaro (180 px, Lanczos3, sharpened, BMP output)
# and vipsthumbnail (`-s 180`, its default kernel, Lanczos3) make a thumbnail
# of a 6000 x 4000 photo-like picture, in one hyperfine call per input; then
# each program's peak memory on the same job (GNU time). opj_decompress at
# the level miniaro decodes (-r 4) runs beside them as the library's floor.
# Two inputs made by opj_compress: its defaults (lossless, one tile, five
# decomposition levels), and lossy at 1:20 in 1024 x 1024 tiles, RPCL order,
# as scanned archives keep them.
#
#   bench/jp2.sh [path/to/miniaro] [runs]
#
# The inputs are kept in $MINIARO_BENCH_CACHE (default /tmp/miniaro-bench-cache).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-5}

. "$here/need.sh"
. "$here/inputs.sh"
exe=$(miniaro_program "$exe" jp2)
module=$(dirname "$exe")/miniaro-jp2.so
need convert:imagemagick vipsthumbnail:libvips-tools opj_compress:libopenjp2-tools hyperfine:hyperfine \
    /usr/bin/time:time python3:python3

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

base=$(cached_photo_ppm "$cache" 6000 4000)
# jp2_input NAME ARGS...: the cached opj_compress output.
jp2_input() {
    local out=$cache/$1.jp2
    shift
    if [ ! -s "$out" ]; then
        echo "making $out ..." >&2
        opj_compress -i "$base" -o "$cache/tmp.jp2" "$@" >/dev/null && mv "$cache/tmp.jp2" "$out"
    fi
    echo "$out"
}
lossless=$(jp2_input jp2-lossless)
lossy=$(jp2_input jp2-lossy-tiled -I -r 20 -t 1024,1024 -p RPCL)

# miniaro runs from its own folder, with the module beside it, and its
# settings file.
mkdir -p "$work/m"
cp "$exe" "$module" "$work/m/"
printf '[Options]\nWide=180\nSizing=0\nFilter=6\nSharpen=1\nTYPE=0\n' > "$work/m/miniaro.ini"

peak_mb() {
    local kb
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    echo $(((kb + 512) / 1024))
}

table=$work/table.md
echo "| input | Miniaro | vipsthumbnail | ratio | Miniaro peak memory | vipsthumbnail's | opj_decompress -r 4 |" > "$table"
echo "|---|---|---|---|---|---|---|" >> "$table"
for src in "$lossless" "$lossy"; do
    in=$work/in.jp2
    ln -sf "$src" "$in"
    label="$(basename "$src" .jp2), $(du -m --apparent-size "$src" | cut -f1) MB"
    m="$work/m/miniaro $in"
    v="vipsthumbnail $in -s 180 -o $work/vips_th.ppm"
    o="opj_decompress -i $in -o $work/opj.ppm -r 4"
    echo
    echo "== $label: 180 px, $runs runs =="
    hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/r.json" \
        -n miniaro "$m" -n vipsthumbnail "$v" -n opj_decompress "$o" >/dev/null
    test -s "$work/in_th.bmp" || { echo "miniaro wrote no thumbnail of $in" >&2; exit 1; }
    # shellcheck disable=SC2086
    mm=$(peak_mb $m)
    # shellcheck disable=SC2086
    vm=$(peak_mb $v)
    python3 - "$work/r.json" "$label" "$mm" "$vm" "$table" <<'PY'
import json, sys
jsonf, label, mm, vm, tablef = sys.argv[1:]
med = {r["command"]: r["median"] for r in json.load(open(jsonf))["results"]}
m, v, o = med["miniaro"], med["vipsthumbnail"], med["opj_decompress"]
print(f"  miniaro {m * 1000:.1f} ms {mm} MB, vipsthumbnail {v * 1000:.1f} ms {vm} MB, ratio {m / v:.2f}")
with open(tablef, "a") as table:
    table.write(f"| {label} | {m:.3f} s | {v:.3f} s | {m / v:.2f} | {mm} MB | {vm} MB | {o:.3f} s |\n")
PY
    rm -f "$work"/in_th.* "$work"/vips_th.* "$work"/opj.ppm
done

echo
echo "== medians of $runs runs (wall time), peak memory of one run; load: $(cut -d' ' -f1-3 /proc/loadavg) =="
cat "$table"
