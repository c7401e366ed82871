#!/bin/sh
# The wall time of a 16 x 16 BMP job (without a display and under Xvfb),
# then the side-by-side speed of miniaro and three other thumbnailers on one
# generated 6000 x 4000 24-bit BMP (180-pixel Lanczos thumbnail), and
# miniaro's peak memory on that job.
#
# Usage: bench/compare_bmp.sh [path/to/miniaro] [runs]
# Without a path the newest build/*/miniaro or build/miniaro is used. The
# peers (GraphicsMagick, ImageMagick, libvips) and hyperfine are installed
# from Debian when missing; they belong to this benchmark only.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
runs=${2:-10}

exe=${1:-}
if [ -z "$exe" ]; then
    for c in "$repo/build/miniaro" $(ls -t "$repo"/build*/miniaro 2>/dev/null); do
        if [ -x "$c" ]; then exe=$c; break; fi
    done
fi
if [ -z "$exe" ] || [ ! -x "$exe" ]; then
    echo "miniaro not found: build it or give its path" >&2
    exit 1
fi

# The peers and the measuring tools.
. "$here/need.sh"
need gm:graphicsmagick convert:imagemagick vipsthumbnail:libvips-tools hyperfine:hyperfine /usr/bin/time:time \
    python3:python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Its own copy, so that no settings file applies: 180 px, Lanczos3,
# sharpening, BMP output beside the input.
cp "$exe" "$work/miniaro"

# Prints the median of a one-command hyperfine result.
median_ms() {
    python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]: print("median %.2f ms  %s" % (r["median"] * 1000, r["command"]))' "$1"
}

# The small job first, on a quiet machine: after the big runs below the
# kernel is still reclaiming their memory, which slows every process start.
convert -size 16x16 gradient:white-teal -alpha off -type TrueColor "BMP3:$work/small.bmp"
# The floor of a process start here: an empty statically linked program
# besides /bin/true (bench/startup.sh compares the small job with both
# builds).
empty=""
if printf 'int main(void) { return 0; }\n' | cc -O2 -static -x c - -o "$work/empty" 2>/dev/null; then
    empty="$work/empty"
fi
cd "$work"
echo "== 16 x 16 BMP job (180-pixel thumbnail), DISPLAY unset; empty processes for scale =="
env -u DISPLAY -u WAYLAND_DISPLAY hyperfine --style basic -N --warmup 3 --export-json small.json "./miniaro small.bmp" \
    /bin/true $empty
median_ms small.json

if command -v Xvfb >/dev/null 2>&1; then
    echo
    echo "== 16 x 16 BMP job under Xvfb =="
    exec 3>"$work/displayfd"
    # -noreset: on a desktop other clients stay connected; without it Xvfb
    # rebuilds its state after every run's disconnect and each run waits.
    Xvfb -displayfd 3 -nolisten tcp -noreset >/dev/null 2>&1 &
    xpid=$!
    exec 3>&-
    n=0
    while [ ! -s "$work/displayfd" ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
    if [ -s "$work/displayfd" ]; then
        disp=":$(head -n 1 "$work/displayfd")"
        env -u WAYLAND_DISPLAY DISPLAY="$disp" hyperfine --style basic -N --warmup 3 --export-json xsmall.json \
            "./miniaro small.bmp" /bin/true $empty
        median_ms xsmall.json
    else
        echo "Xvfb did not start"
    fi
    kill "$xpid" 2>/dev/null || true
    wait "$xpid" 2>/dev/null || true
fi

echo
echo "generating a 6000 x 4000 24-bit BMP..."
convert -size 6000x4000 gradient:navy-orange -attenuate 0.4 +noise Uniform -alpha off -type TrueColor \
    "BMP3:$work/in.bmp"

cd "$work"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json big.json \
    -n miniaro "./miniaro in.bmp" \
    -n gm "gm convert in.bmp -filter Lanczos -resize 180x180 gm_th.bmp" \
    -n convert "convert in.bmp -filter Lanczos -resize 180x180 im_th.bmp" \
    -n vipsthumbnail "vipsthumbnail in.bmp -s 180x180 -o vips_th.bmp"
test -s in_th.bmp || { echo "miniaro wrote no thumbnail" >&2; exit 1; }

echo
echo "== 6000 x 4000 BMP -> 180 px, median wall time of $runs runs =="
python3 - big.json <<'EOF'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
m = res["miniaro"]
for name, t in res.items():
    line = f"{name:14s} {t * 1000:8.1f} ms"
    if name != "miniaro":
        line += f"   miniaro / {name} = {m / t:.3f}"
    print(line)
EOF

echo
echo "== miniaro peak memory on the 6000 x 4000 job =="
kb=$(/usr/bin/time -f %M ./miniaro in.bmp 2>&1 >/dev/null | tail -n 1)
echo "maximum resident size: $kb KB ($((kb / 1024)) MB)"

