#!/bin/sh
# A file manager starts one process per selected file. This runs 500 jobs on
# copies of a 2000 x 1500 JPEG the way it does (all started at once) and the
# way a careful batch would (xargs -P with one job per core), side by side in
# one hyperfine run, and prints the ratio of the medians and the most memory
# the burst took from the machine.
#
#   bench/burst.sh [path/to/miniaro] [files] [runs]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
files=${2:-500}
runs=${3:-3}
[ -x "$exe" ] || { echo "miniaro not found at $exe: build it or give its path" >&2; exit 1; }

. "$here/need.sh"
need convert:imagemagick hyperfine:hyperfine python3:python3

work=$(mktemp -d)
trap 'kill $sampler 2>/dev/null; rm -rf "$work"' EXIT INT TERM
sampler=
cp "$exe" "$work/miniaro"  # no settings file: 180 px BMP beside the input
cd "$work"
mkdir in
convert -size 2000x1500 gradient:navy-orange -attenuate 0.4 +noise Uniform -quality 90 in/photo.jpg
i=1
while [ $i -lt "$files" ]; do cp in/photo.jpg "in/photo$i.jpg"; i=$((i + 1)); done

cores=$(nproc)
cat > burst <<'SH'
#!/bin/sh
for f in in/*.jpg; do ./miniaro "$f" & done
wait
SH
chmod +x burst

# Available memory sampled every 20 ms while the bursts run.
python3 - >mem.log <<'PY' &
import time
def avail():
    for line in open('/proc/meminfo'):
        if line.startswith('MemAvailable:'):
            return int(line.split()[1])
base = avail(); low = base
try:
    while True:
        low = min(low, avail())
        print(base - low, flush=True)
        time.sleep(0.02)
except BrokenPipeError:
    pass
PY
sampler=$!

hyperfine -N -w 1 -r "$runs" --export-json times.json --prepare 'find in -name "*_th.bmp" -delete' \
    -n "all at once" ./burst \
    -n "xargs -P$cores" "sh -c 'ls in/*.jpg | xargs -P$cores -n1 ./miniaro'"
kill $sampler; sampler=
python3 - <<'PY'
import json, statistics
r = json.load(open('times.json'))['results']
a, b = [statistics.median(x['times']) for x in r]
print(f"medians: all at once {a:.3f} s, xargs {b:.3f} s, ratio {a / b:.3f}")
peak = max(int(l) for l in open('mem.log') if l.strip())
print(f"most memory taken from the machine during the runs: {peak / 1024:.0f} MB")
PY
ls in/*_th.bmp | wc -l | sed 's/^/thumbnails written in the last run: /'
