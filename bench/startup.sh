#!/bin/bash
# What starting a job costs, side by side in one hyperfine run: the job on a
# 16 x 16 BMP (a 180 px BMP thumbnail, no display) against /bin/true, the
# floor of any process start. Given a second executable (an older build, for
# instance a statically linked one), the same job with it joins that run, and
# then the two are compared on compare_all.sh's BMP, JPEG, PNG, GIF and TIFF
# inputs, one hyperfine run per family. Prints medians and ratios.
#
#   bench/startup.sh [path/to/miniaro [path/to/other/miniaro [runs]]]
#
# runs (default 300) is for the small job; the families take a tenth of it
# (at least 10). The inputs are kept in $MINIARO_BENCH_CACHE (default
# /tmp/miniaro-bench-cache), shared with compare_all.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=$(readlink -f "${1:-$repo/build/miniaro}")
other=${2:-}
runs=${3:-300}
[ -x "$exe" ] || { echo "miniaro not found at $exe: build it or give its path" >&2; exit 1; }
[ -z "$other" ] || other=$(readlink -f "$other")

. "$here/need.sh"
. "$here/inputs.sh"
need convert:imagemagick cjpeg:libjpeg-turbo-progs hyperfine:hyperfine python3:python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Each executable in a folder of its own without a settings file: 180 px,
# Lanczos3, sharpening, BMP output beside the input.
mkdir "$work/new" "$work/old"
cp "$exe" "$work/new/miniaro"
[ -z "$other" ] || cp "$other" "$work/old/miniaro"

# Median of each command of a hyperfine result, and its ratio to the first
# command named in $2 (by its -n name).
report() {
    python3 - "$1" "$2" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
base = {r["command"]: r["median"] for r in res}[sys.argv[2]]
for r in res:
    print("  %-14s median %8.3f ms   %.2f x %s" % (r["command"], r["median"] * 1000, r["median"] / base, sys.argv[2]))
PY
}

convert -size 16x16 gradient:white-teal -alpha off -type TrueColor "BMP3:$work/small.bmp"
args=(-n new "$work/new/miniaro $work/small.bmp" -n /bin/true /bin/true)
[ -z "$other" ] || args+=(-n old "$work/old/miniaro $work/small.bmp")
echo "== 16 x 16 BMP job, DISPLAY unset, $runs runs =="
env -u DISPLAY -u WAYLAND_DISPLAY hyperfine -N --style basic --warmup 20 --runs "$runs" \
    --export-json "$work/small.json" "${args[@]}" >/dev/null
test -s "$work/small_th.bmp" || { echo "miniaro wrote no thumbnail" >&2; exit 1; }
report "$work/small.json" /bin/true
# Page faults: the work of mapping and relocating libraries, the bulk of a
# small job's start, and a count that other load on the machine does not
# change (GNU time's minor faults, the median of 20 runs).
faults() {
    for _ in $(seq 20); do env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f %R "$@" 2>&1 >/dev/null | tail -1; done |
        sort -n | sed -n 10p
}
echo "  page faults: /bin/true $(faults /bin/true), new $(faults "$work/new/miniaro" "$work/small.bmp")" \
    "${other:+, old $(faults "$work/old/miniaro" "$work/small.bmp")}"
[ -n "$other" ] || exit 0

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
family_runs=$((runs / 10 < 10 ? 10 : runs / 10))
for fam in bmp jpeg png gif tiff-lzw; do
    size=6000x4000
    [ "$fam" = gif ] && size=1600x1200
    case $fam in tiff-*) ext=tif ;; jpeg) ext=jpg ;; *) ext=$fam ;; esac
    # The names compare_all.sh gives the same inputs.
    name=$fam
    [ "$fam" = gif ] && name=gif-in
    base=$(cached_photo_ppm "$cache" "${size%x*}" "${size#*x}") src=$cache/$name.$ext
    [ -s "$src" ] || { make_input "$fam" "$base" "$cache/tmp.$ext" && mv "$cache/tmp.$ext" "$src"; }
    ln -sf "$src" "$work/in.$ext"
    echo
    echo "== $fam ($size), $family_runs runs =="
    hyperfine -N --style basic --warmup 1 --runs "$family_runs" --export-json "$work/$fam.json" \
        -n old "$work/old/miniaro $work/in.$ext" -n new "$work/new/miniaro $work/in.$ext" >/dev/null
    report "$work/$fam.json" old
done
