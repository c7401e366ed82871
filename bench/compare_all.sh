#!/bin/bash
# Side by side on every format family: miniaro and each peer that reads the
# format (ImageMagick `convert -thumbnail`, GraphicsMagick, vipsthumbnail,
# and djpeg alone as the decoding floor for JPEG) make a 180 px thumbnail of
# one picture, in one hyperfine call per family; then each program's peak
# memory on the same job (GNU time). Prints the ratio table of medians:
#
#   | input | Miniaro | fastest peer | ratio | Miniaro peak memory | peer's |
#
#   bench/compare_all.sh [path/to/miniaro] [runs] [families...]
#
# Families: bmp jpeg png gif-in gif-out tiff-lzw tiff-deflate tiff-packbits
# tga psd sgi ppm pcx (all by default). The inputs are 6000 x 4000 photo-like
# pictures (gradients with noise), except GIF: a 1600 x 1200 picture, as GIF
# input or as BMP input with GIF output. JPEG runs miniaro twice, with
# Draft=0 and Draft=1 (two rows). miniaro runs from folders whose miniaro.ini
# sets 180 px, Lanczos3, sharpening, BMP output (GIF for gif-out). A peer
# that cannot read (or write) a family's format is left out of its row.
# The inputs are kept in $MINIARO_BENCH_CACHE (default
# /tmp/miniaro-bench-cache) for the next run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
exe=${1:-$repo/build/miniaro}
runs=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
families=${*:-bmp jpeg png gif-in gif-out tiff-lzw tiff-deflate tiff-packbits tga psd sgi ppm pcx}
[ -x "$exe" ] || { echo "miniaro not found at $exe: build it or give its path" >&2; exit 1; }
exe=$(readlink -f "$exe")

. "$here/need.sh"
. "$here/inputs.sh"
need convert:imagemagick gm:graphicsmagick vipsthumbnail:libvips-tools djpeg:libjpeg-turbo-progs \
    cjpeg:libjpeg-turbo-progs hyperfine:hyperfine /usr/bin/time:time python3:python3

cache=${MINIARO_BENCH_CACHE:-/tmp/miniaro-bench-cache}
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# ImageMagick's default limits would make it page to disk on these sizes.
export MAGICK_MEMORY_LIMIT=4GiB MAGICK_AREA_LIMIT=4GiB MAGICK_DISK_LIMIT=8GiB

# miniaro NAME INI-LINES...: a copy of the executable in its own folder with
# its settings file.
miniaro() {
    local dir=$work/$1
    shift
    mkdir -p "$dir"
    cp "$exe" "$dir/miniaro"
    { echo "[Options]"; echo "Wide=180"; echo "Sizing=0"; echo "Filter=6"; echo "Sharpen=1";
      printf '%s\n' "$@"; } > "$dir/miniaro.ini"
}
miniaro bmp TYPE=0 Draft=0
miniaro draft TYPE=0 Draft=1
miniaro gif TYPE=2

# input FAMILY: the cached input file of a family (made once).
input() {
    local fmt=$1 size=6000x4000 ext
    case $1 in
        gif-in) fmt=gif; size=1600x1200 ;;
        gif-out) fmt=bmp; size=1600x1200 ;;
    esac
    case $fmt in tiff-*) ext=tif ;; jpeg) ext=jpg ;; *) ext=$fmt ;; esac
    local base=$cache/photo$size.ppm out=$cache/$1.$ext
    if [ ! -s "$base" ]; then
        echo "making $base ..." >&2
        make_photo_ppm "$base.tmp" "${size%x*}" "${size#*x}" >&2 && mv "$base.tmp" "$base"
    fi
    if [ ! -s "$out" ]; then
        echo "making $out ..." >&2
        # Each writer goes by the extension or an explicit prefix: write to a
        # temporary name with the same extension, then rename.
        make_input "$fmt" "$base" "$cache/tmp.$ext" >&2 && mv "$cache/tmp.$ext" "$out"
    fi
    echo "$out"
}

table=$work/table.md
echo "| input | Miniaro | fastest peer | ratio | Miniaro peak memory | peer's |" > "$table"
echo "|---|---|---|---|---|---|" >> "$table"
notes=$work/notes.txt
: > "$notes"

# peak_mb COMMAND...: the command's maximum resident size in MB.
peak_mb() {
    local kb
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    echo $(((kb + 512) / 1024))
}

for fam in $families; do
    src=$(input "$fam")
    ext=${src##*.}
    in=$work/in.$ext
    ln -sf "$src" "$in"
    out=bmp
    [ "$fam" = gif-out ] && out=gif
    mb="$(du -m --apparent-size "$src" | cut -f1) MB"
    case $fam in
        bmp) label="BMP, $mb" ;;
        jpeg) label="JPEG q90, $mb" ;;
        png) label="PNG, $mb" ;;
        gif-in) label="1600 × 1200 GIF, $mb" ;;
        gif-out) label="1600 × 1200 BMP to GIF" ;;
        tiff-lzw) label="TIFF LZW, $mb" ;;
        tiff-deflate) label="TIFF deflate, $mb" ;;
        tiff-packbits) label="TIFF PackBits, $mb" ;;
        tga) label="Targa, $mb" ;;
        psd) label="PSD (raw), $mb" ;;
        sgi) label="SGI (run-length), $mb" ;;
        ppm) label="PPM, $mb" ;;
        pcx) label="PCX (8-bit palette), $mb" ;;
        *) label="$fam, $mb" ;;
    esac

    # name|command, miniaro first. Peers that fail on this format are dropped.
    cmds=()
    if [ "$fam" = gif-out ]; then
        cmds+=("miniaro|$work/gif/miniaro $in")
    else
        cmds+=("miniaro|$work/bmp/miniaro $in")
    fi
    [ "$fam" = jpeg ] && cmds+=("miniaro Draft=1|$work/draft/miniaro $in")
    peers=("ImageMagick|convert $in -thumbnail 180x180 $work/im_th.$out"
        "GraphicsMagick|gm convert $in -thumbnail 180x180 $work/gm_th.$out"
        "vipsthumbnail|vipsthumbnail $in -s 180 -o $work/vips_th.$([ $out = gif ] && echo gif || echo ppm)")
    if [ "$fam" = jpeg ]; then
        peers+=("djpeg|djpeg -dct float -outfile /dev/null $in"
            "djpeg 1/8|djpeg -dct float -scale 1/8 -outfile /dev/null $in")
    fi
    for p in "${peers[@]}"; do
        # shellcheck disable=SC2086
        if ${p#*|} >/dev/null 2>&1; then cmds+=("$p"); else echo "$fam: ${p%%|*} cannot do it, left out" >> "$notes"; fi
    done

    args=()
    for c in "${cmds[@]}"; do args+=(-n "${c%%|*}" "${c#*|}"); done
    echo
    echo "== $label: 180 px, $runs runs =="
    hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/$fam.json" "${args[@]}" >/dev/null
    if [ "$fam" = gif-out ]; then test -s "$work/in_th.gif"; else test -s "$work/in_th.bmp"; fi ||
        { echo "miniaro wrote no thumbnail of $in" >&2; exit 1; }

    mem=$work/$fam.mem
    : > "$mem"
    for c in "${cmds[@]}"; do
        # shellcheck disable=SC2086
        echo "${c%%|*}|$(peak_mb ${c#*|})" >> "$mem"
    done
    python3 - "$work/$fam.json" "$mem" "$fam" "$label" "$table" <<'PY'
import json, sys
jsonf, memf, fam, label, tablef = sys.argv[1:]
med = {r["command"]: r["median"] for r in json.load(open(jsonf))["results"]}
mem = dict(line.strip().split("|") for line in open(memf) if line.strip())
floors = {"djpeg", "djpeg 1/8"}
for name, t in med.items():
    print(f"  {name:16s} {t * 1000:8.1f} ms  {mem.get(name, '?'):>5s} MB")
peers = {n: t for n, t in med.items() if not n.startswith("miniaro") and n not in floors}
if not peers:
    sys.exit(0)
best = min(peers, key=peers.get)
rows = [("miniaro", label + (", Draft=0" if fam == "jpeg" else ""))]
if "miniaro Draft=1" in med:
    rows.append(("miniaro Draft=1", label + ", Draft=1"))
with open(tablef, "a") as table:
    for name, text in rows:
        m = med[name]
        line = (f"| {text} | {m:.3f} s | {best} {peers[best]:.3f} s | {m / peers[best]:.2f} | "
                f"{mem[name]} MB | {mem[best]} MB |")
        table.write(line + "\n")
        print(f"  {name} / {best} = {m / peers[best]:.2f}")
for name in ("djpeg", "djpeg 1/8"):
    if name in med:
        print(f"  miniaro / {name} = {med['miniaro'] / med[name]:.2f}", end="")
        if "miniaro Draft=1" in med:
            print(f", miniaro Draft=1 / {name} = {med['miniaro Draft=1'] / med[name]:.2f}", end="")
        print()
PY
    rm -f "$work"/in_th.* "$work"/*_th.*
done

echo
echo "== medians of $runs runs (wall time), peak memory of one run =="
cat "$table"
[ -s "$notes" ] && cat "$notes"
exit 0
