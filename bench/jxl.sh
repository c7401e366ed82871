#!/bin/bash
# JPEG XL side by side: miniaro and vipsthumbnail (its default kernel,
# Lanczos3) make a 180 px thumbnail of a 6000 x 4000 photo-like picture, in
# one hyperfine run per input, then each program's peak memory (GNU time).
#
#   bench/jxl.sh [path/to/miniaro] [runs] [inputs...]
#
# Inputs: lossy (cjxl's default distance 1, read from its DC pass) and
# lossless (cjxl -d 0 -e 2, decoded whole); both by default. miniaro runs
# from a folder whose miniaro.ini sets 180 px, Lanczos3, sharpening, BMP
# output, as bench/compare_all.sh does. The inputs are kept in
# $MINIARO_BENCH_CACHE (default /tmp/miniaro-bench-cache).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
inputs=${*:-lossy lossless}

. "$here/need.sh"
. "$here/inputs.sh"
exe=$(miniaro_program "$exe")
need convert:imagemagick cjxl:libjxl-tools vipsthumbnail:libvips-tools hyperfine:hyperfine /usr/bin/time:time

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

mkdir -p "$work/m"
cp "$exe" "$work/m/miniaro"
# The module is found next to the executable or in the build folder.
cp "$(dirname "$exe")"/miniaro-jxl.so "$work/m/" 2>/dev/null || true
printf '[Options]\nWide=180\nSizing=0\nFilter=6\nSharpen=1\nTYPE=0\n' > "$work/m/miniaro.ini"

base=$(cached_photo_ppm "$cache" 6000 4000)

peak_mb() {
    local kb
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    echo $(((kb + 512) / 1024))
}

for kind in $inputs; do
    src=$cache/photo6000x4000-$kind.jxl
    if [ ! -s "$src" ]; then
        echo "making $src ..." >&2
        case $kind in
            lossy) cjxl "$base" "$src.tmp.jxl" -d 1 ;;
            lossless) cjxl "$base" "$src.tmp.jxl" -d 0 -e 2 ;;
            *) echo "unknown input $kind" >&2; exit 2 ;;
        esac
        mv "$src.tmp.jxl" "$src"
    fi
    in=$work/in.jxl
    ln -sf "$src" "$in"
    echo
    echo "== JPEG XL $kind, $(du -m --apparent-size "$src" | cut -f1) MB, 6000 x 4000 to 180 px, $runs runs =="
    hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/$kind.json" \
        -n miniaro "$work/m/miniaro $in" \
        -n vipsthumbnail "vipsthumbnail $in -s 180 -o $work/vips_th.ppm" >/dev/null
    test -s "$work/in_th.bmp" || { echo "miniaro wrote no thumbnail" >&2; exit 1; }
    m=$(peak_mb "$work/m/miniaro" "$in")
    v=$(peak_mb vipsthumbnail "$in" -s 180 -o "$work/vips_th.ppm")
    python3 - "$work/$kind.json" "$m" "$v" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
med = {n: r["median"] for n, r in results.items()}
# CPU time (user + system, mean), which a busy machine disturbs less.
cpu = {n: r["user"] + r["system"] for n, r in results.items()}
m, v = med["miniaro"], med["vipsthumbnail"]
print(f"  miniaro       {m * 1000:8.1f} ms  {sys.argv[2]:>5s} MB  cpu {cpu['miniaro'] * 1000:8.1f} ms")
print(f"  vipsthumbnail {v * 1000:8.1f} ms  {sys.argv[3]:>5s} MB  cpu {cpu['vipsthumbnail'] * 1000:8.1f} ms")
print(f"  ratio {m / v:.2f} (cpu {cpu['miniaro'] / cpu['vipsthumbnail']:.2f})")
PY
    rm -f "$work"/in_th.* "$work"/vips_th.*
done
