# shellcheck shell=sh
# Sourced by the benchmark scripts: the test pictures they share.
#
# make_photo_ppm OUT WIDTH HEIGHT: a photo-like picture (smooth gradients
# with Gaussian noise; at 6000 x 4000 about 8 MB as a quality-90 JPEG and
# 54 MB as a PNG) as a binary PPM.
make_photo_ppm() {
    convert -size "$2x$3" gradient:navy-orange -attenuate 0.6 +noise Gaussian -alpha off -type TrueColor \
        -depth 8 "ppm:$1"
}

# miniaro_program PATH [MODULE]: PATH, the batch program, made absolute;
# with MODULE, its codec module miniaro-MODULE.so must be built beside it.
# Ends the script with a message when either is missing.
miniaro_program() {
    if [ ! -x "$1" ]; then
        echo "miniaro not found at $1: build it or give its path" >&2
        exit 1
    fi
    _exe=$(readlink -f "$1")
    if [ -n "${2:-}" ] && [ ! -f "$(dirname "$_exe")/miniaro-$2.so" ]; then
        echo "the $2 module is not built beside $_exe" >&2
        exit 1
    fi
    echo "$_exe"
}

# cached_photo_ppm CACHE WIDTH HEIGHT: the path of CACHE/photoWIDTHxHEIGHT.ppm,
# the picture of make_photo_ppm, made the first time through a temporary (an
# interrupted run leaves no half picture for the next one to trust).
cached_photo_ppm() {
    _out=$1/photo$2x$3.ppm
    if [ ! -s "$_out" ]; then
        echo "making $_out ..." >&2
        make_photo_ppm "$_out.tmp" "$2" "$3" >&2 && mv "$_out.tmp" "$_out"
    fi
    echo "$_out"
}

# make_input FORMAT BASE OUT: BASE (a PPM) written as FORMAT:
#   bmp, jpeg (quality 90), png, gif (256 colours), tiff-lzw, tiff-deflate,
#   tiff-packbits, tga (uncompressed), psd (raw), sgi (run-length), ppm (raw),
#   pcx (8-bit palette).
make_input() {
    case $1 in
        bmp) convert "$2" -type TrueColor "BMP3:$3" ;;
        jpeg) cjpeg -quality 90 -outfile "$3" "$2" ;;
        png) convert "$2" -define png:compression-level=6 "PNG24:$3" ;;
        gif) convert "$2" -colors 256 "GIF:$3" ;;
        tiff-lzw) convert "$2" -compress LZW "TIFF:$3" ;;
        tiff-deflate) convert "$2" -compress Zip "TIFF:$3" ;;
        tiff-packbits) convert "$2" -compress RLE "TIFF:$3" ;;
        tga) convert "$2" -compress None "TGA:$3" ;;
        psd) convert "$2" -compress None "PSD:$3" ;;
        sgi) convert "$2" -compress RLE "SGI:$3" ;;
        ppm) cp "$2" "$3" ;;
        pcx) convert "$2" -colors 256 -type Palette "PCX:$3" ;;
        *) echo "unknown format $1" >&2; return 2 ;;
    esac
}
