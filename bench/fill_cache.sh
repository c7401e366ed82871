#!/bin/bash
# Filling the thumbnail cache ahead against the desktop's own thumbnailer one
# file at a time, as a file manager runs it: 1,000 camera-size JPEGs (50
# distinct 4000 x 3000 photos, quality 90, hard-linked to 1,000 names).
#
#   miniaro-thumbnailer --fill-cache   both sizes (128 and 256) of every file,
#                                      one worker per core, into a fresh cache
#   gdk-pixbuf-thumbnailer -s 256      once per file, one after another
#   gdk-pixbuf-thumbnailer, xargs -P   the same, one per core (what parallel
#                                      file managers could do at best)
#
# side by side in one hyperfine run. The photos are made once and kept in
# $MINIARO_BENCH_CACHE (default /tmp/miniaro-bench-cache).
#
#   bench/fill_cache.sh [path/to/miniaro-thumbnailer] [files] [runs]
#
# With runs 0 it only makes the photos.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro-thumbnailer}
files=${2:-1000}
runs=${3:-3}
[ -x "$exe" ] || { echo "miniaro-thumbnailer not found at $exe: build it or give its path" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")

. "$here/need.sh"
. "$here/inputs.sh"
need convert:imagemagick hyperfine:hyperfine gdk-pixbuf-thumbnailer:libgdk-pixbuf2.0-bin

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}/fill-cache
mkdir -p "$cache"
distinct=50
i=0
while [ $i -lt $distinct ]; do
    out=$cache/photo$i.jpg
    if [ ! -s "$out" ]; then
        # Each photo its own: the gradient's colours and the noise differ.
        convert -seed $i -size 4000x3000 "gradient:rgb($((i * 5)),40,120)-rgb(250,$((200 - i * 3)),30)" \
            -attenuate 0.6 +noise Gaussian -quality 90 "$cache/tmp.jpg"
        mv "$cache/tmp.jpg" "$out"
    fi
    i=$((i + 1))
done

[ "$runs" -gt 0 ] || exit 0
work=$(mktemp -d /tmp/miniaro-bench-fill-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/pics" "$work/out"
i=0
while [ $i -lt "$files" ]; do
    ln "$cache/photo$((i % distinct)).jpg" "$work/pics/$(printf 'IMG_%04d.jpg' $i)" 2>/dev/null ||
        cp "$cache/photo$((i % distinct)).jpg" "$work/pics/$(printf 'IMG_%04d.jpg' $i)"
    i=$((i + 1))
done
cd "$work"
cat > one-by-one <<'SH'
#!/bin/sh
for f in pics/*.jpg; do gdk-pixbuf-thumbnailer -s 256 "$f" "out/${f#pics/}.png"; done
SH
chmod +x one-by-one
cores=$(nproc)

echo "$files files, $cores cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N -r "$runs" --export-json times.json \
    --prepare "rm -rf $work/xdg $work/out/*" \
    -n "miniaro-thumbnailer --fill-cache (128 + 256)" \
    "env XDG_CACHE_HOME=$work/xdg $exe --fill-cache $work/pics" \
    -n "gdk-pixbuf-thumbnailer -s 256, one by one" "./one-by-one" \
    -n "gdk-pixbuf-thumbnailer -s 256, xargs -P$cores" \
    "sh -c 'cd pics && ls | xargs -P$cores -I{} gdk-pixbuf-thumbnailer -s 256 {} ../out/{}.png'"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - <<'PY'
import json
r = json.load(open('times.json'))['results']
base = r[0]['median']
for x in r:
    print(f"{x['command']:48s} median {x['median']:7.2f} s  ({x['median'] / base:5.1f} x)")
PY
