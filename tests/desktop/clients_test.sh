#!/bin/sh
# The real desktop clients ask Miniaro's thumbnailer for thumbnails:
#
#  - tumbler (Xfce's thumbnail service, over D-Bus in a private session bus),
#    for every MIME type miniaro.thumbnailer offers, in both sizes; an icon
#    is left to the desktop's own thumbnailer (no Miniaro call);
#  - GNOME's thumbnail factory, which runs the thumbnailer under bubblewrap
#    and sees only /usr: the install is bound onto /usr/local in a mount
#    namespace of its own (as root), or an installed Miniaro is used;
#  - a folder filled by miniaro-thumbnailer --fill-cache is found by the
#    factory's cache lookup, as a file manager looks.
#
# Miniaro is installed into a temporary prefix whose share/ goes first in
# XDG_DATA_DIRS. Each client that is not installed is skipped; with none,
# the test is skipped (status 77).
#
#   tests/desktop/clients_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
py=/usr/bin/python3
ask=$src/tests/desktop/ask_client.py

tumblerd=$(ls /usr/lib/*/tumbler-1/tumblerd 2>/dev/null | head -n 1 || true)
have_tumbler=no
[ -n "$tumblerd" ] && command -v dbus-run-session >/dev/null && $py -c 'import gi' 2>/dev/null && have_tumbler=yes
have_factory=no
$py -c "import gi; gi.require_version('GnomeDesktop', '3.0'); from gi.repository import GnomeDesktop" 2>/dev/null &&
    have_factory=yes
have_bwrap=no
command -v bwrap >/dev/null && have_bwrap=yes
if [ $have_tumbler = no ] && [ $have_factory = no ]; then
    echo "SKIP: neither tumbler (tumblerd, dbus-run-session, python3-gi) nor GNOME's thumbnail factory" \
        "(gir1.2-gnomedesktop-3.0) is installed"
    exit 77
fi

work=$(mktemp -d /tmp/miniaro-clients-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# One sample per offered MIME type.
fx=$src/tests/readers/fixtures
sample() {
    case $1 in
        image/wmf) echo "$src/tests/metafile/fixtures/shapes.wmf" ;;
        image/emf) echo "$src/tests/metafile/fixtures/shapes.emf" ;;
        image/vnd.adobe.photoshop) echo "$fx/rgb-rle.psd" ;;
        image/x-paintshoppro) echo "$fx/psp-v5-rgba-deflate.psp" ;;
        image/x-sgi) echo "$fx/rgb-rle.sgi" ;;
        image/x-rgb) echo "$fx/rgba16.rgb" ;;
        image/x-photo-cd) echo "$work/photo.pcd" ;;
        image/vnd.zbrush.pcx) echo "$fx/rgb.pcx" ;;
        image/x-halo-cut) echo "$fx/halo.cut" ;;
        image/x-autodesk-cel) echo "$fx/autodesk/small.cel" ;;
        image/x-rla) echo "$fx/matte-gamma.rla" ;;
        image/jxl) echo "$work/made/photo.jxl" ;;
        image/jp2) echo "$work/made/photo.jp2" ;;
        image/jpx) echo "$work/made/photo.jpx" ;;
        image/x-jp2-codestream) echo "$work/made/photo.j2k" ;;
        image/heif) echo "$work/made/photo.heic" ;;
        image/avif) echo "$work/made/photo.avif" ;;
        # One DNG for every raw type: LibRaw goes by the content.
        image/x-canon-* | image/x-nikon-nef | image/x-sony-arw | image/x-adobe-dng | image/x-olympus-orf | \
            image/x-panasonic-rw2 | image/x-fuji-raf | image/x-pentax-pef | image/x-samsung-srw)
            echo "$src/tests/modules/raw/fixtures/preview.dng" ;;
        *) echo "" ;;
    esac
}
# The formats of the codec modules, made by their libraries' own tools (a
# type whose tool is missing has no sample and fails).
mkdir -p "$work/made"
if command -v convert >/dev/null; then
    convert -size 96x64 gradient:navy-orange "$work/made/photo.png"
    command -v cjxl >/dev/null && cjxl -q 90 "$work/made/photo.png" "$work/made/photo.jxl" >/dev/null 2>&1
    if command -v opj_compress >/dev/null; then
        opj_compress -i "$work/made/photo.png" -o "$work/made/photo.jp2" >/dev/null 2>&1
        opj_compress -i "$work/made/photo.png" -o "$work/made/photo.j2k" >/dev/null 2>&1
        cp "$work/made/photo.jp2" "$work/made/photo.jpx"
    fi
    command -v heif-enc >/dev/null && heif-enc -q 80 "$work/made/photo.png" -o "$work/made/photo.heic" >/dev/null 2>&1
    command -v avifenc >/dev/null && avifenc "$work/made/photo.png" "$work/made/photo.avif" >/dev/null 2>&1
fi
# A PhotoCD image pack: the signature and a grey base image of 768 x 512.
head -c $((0x30000 + 768 * 512 * 3 / 2 + 2048)) /dev/zero >"$work/photo.pcd"
printf 'PCD_IPI' | dd of="$work/photo.pcd" bs=1 seek=2048 conv=notrunc 2>/dev/null

mimes=$(sed -n 's/^MimeType=//p' "$src/data/miniaro.thumbnailer" | tr ';' ' ')
mkdir -p "$work/pics" "$work/home"
pairs=""
for m in $mimes; do
    f=$(sample "$m")
    [ -n "$f" ] || { fail "no sample for $m: add one to $0"; continue; }
    name=$(echo "$m" | tr '/.' '--').${f##*.}
    cp "$f" "$work/pics/$name"
    pairs="$pairs file://$work/pics/$name $m"
done
cp "$fx/halo.pal" "$work/pics/image-x-halo-cut.pal"
cp "$src/tests/picture/fixtures/ico/depths.ico" "$work/pics/icon.ico"

# The install, the thumbnailer entry beside it, and a wrapper that logs each
# call before it runs the real program (which finds its module from its own
# path, so it stays in bin/).
cmake --install "$build" --prefix "$work/prefix" >/dev/null
mkdir -p "$work/prefix/share/thumbnailers"
cp "$src/data/miniaro.thumbnailer" "$work/prefix/share/thumbnailers/"
mv "$work/prefix/bin/miniaro-thumbnailer" "$work/prefix/bin/miniaro-thumbnailer.real"
cat >"$work/prefix/bin/miniaro-thumbnailer" <<SH
#!/bin/sh
echo "\$*" >>"$work/calls.log" 2>/dev/null || true
exec "\$(dirname "\$0")/miniaro-thumbnailer.real" "\$@"
SH
chmod +x "$work/prefix/bin/miniaro-thumbnailer"
: >"$work/calls.log"

# client_env NAME DATA_DIR BIN_DIR COMMAND...: runs the command with a home,
# a cache ($work/cache-NAME) and a session of its own, DATA_DIR first among
# the data folders and BIN_DIR first on the PATH.
client_env() {
    name=$1 data=$2 bin=$3
    shift 3
    env HOME="$work/home" XDG_CACHE_HOME="$work/cache-$name" XDG_DATA_DIRS="$data:/usr/local/share:/usr/share" \
        XDG_CONFIG_HOME="$work/home/.config" PATH="$bin:/usr/bin:/bin" DISPLAY= WAYLAND_DISPLAY= \
        DBUS_SESSION_BUS_ADDRESS= "$@"
}

# The thumbnails of the offered types each in its cache, under the name the
# client chose (MD5 of the URI).
check_cached() {  # CACHE FLAVOR
    for pair in $pairs; do
        case $pair in file://*) ;; *) continue ;; esac
        md5=$(printf '%s' "$pair" | md5sum | cut -c1-32)
        [ -s "$1/thumbnails/$2/$md5.png" ] || fail "$2 thumbnail of $pair not in $1"
    done
}

if [ $have_tumbler = yes ]; then
    for flavor in normal large; do
        echo "== tumbler, $flavor"
        # shellcheck disable=SC2086
        if ! client_env tumbler "$work/prefix/share" "$work/prefix/bin" \
            dbus-run-session -- $py "$ask" tumbler $flavor $pairs; then
            fail "tumbler did not make every offered type ($flavor)"
        fi
        check_cached "$work/cache-tumbler" $flavor
    done
    for pair in $pairs; do
        case $pair in file://*) grep -q "${pair#file://}" "$work/calls.log" || fail "no Miniaro call for $pair" ;; esac
    done
    client_env tumbler "$work/prefix/share" "$work/prefix/bin" \
        dbus-run-session -- $py "$ask" tumbler normal "file://$work/pics/icon.ico" image/vnd.microsoft.icon || true
    if grep -q "icon.ico" "$work/calls.log"; then fail "an icon went to Miniaro"; fi
else
    echo "-- tumbler is not installed: skipped"
fi

if [ $have_factory = yes ] && [ $have_bwrap = yes ]; then
    echo "== GNOME's thumbnail factory under bubblewrap"
    # The sandbox binds /usr: the install appears as /usr/local in a mount
    # namespace of this run alone.
    before=$(wc -l <"$work/calls.log")
    if unshare -m true 2>/dev/null; then
        mkdir -p "$work/empty"
        # shellcheck disable=SC2086
        if ! client_env gnome "$work/empty" /usr/local/bin \
            unshare -m sh -c 'mount --bind "$0" /usr/local && exec "$@"' "$work/prefix" \
            $py "$ask" gnome large $pairs; then
            fail "GNOME's factory did not make every offered type"
        fi
        check_cached "$work/cache-gnome" large
        # The wrapper's log is outside the sandbox: calls that reached it ran unsandboxed.
        [ "$(wc -l <"$work/calls.log")" -eq "$before" ] && echo "-- the thumbnailer ran in the sandbox" ||
            echo "-- note: the factory ran the thumbnailer outside a sandbox"
    elif [ -x /usr/bin/miniaro-thumbnailer ] || [ -x /usr/local/bin/miniaro-thumbnailer ]; then
        echo "-- no mount namespace: the installed Miniaro is asked"
        # shellcheck disable=SC2086
        client_env gnome /nonexistent /usr/local/bin $py "$ask" gnome large $pairs ||
            fail "GNOME's factory did not make every offered type"
    else
        echo "-- GNOME's factory: skipped (the sandbox sees only /usr; needs root or Miniaro installed there)"
    fi
else
    echo "-- GNOME's thumbnail factory or bubblewrap is not installed: skipped"
fi

if [ $have_factory = yes ]; then
    echo "== a folder filled by --fill-cache, looked up by GNOME's factory"
    mkdir -p "$work/fill/sub dir"
    cp "$fx/rgb.pcx" "$work/fill/a.pcx"
    cp "$fx/rgb-rle.psd" "$work/fill/sub dir/b é.psd"
    cp "$src/tests/picture/fixtures/ico/depths.ico" "$work/fill/c.ico"
    client_env filled /nonexistent /usr/bin "$work/prefix/bin/miniaro-thumbnailer.real" --fill-cache --recursive \
        "$work/fill" || fail "--fill-cache failed"
    for flavor in normal large; do
        client_env filled /nonexistent /usr/bin $py "$ask" lookup $flavor "file://$work/fill/a.pcx" \
            "file://$work/fill/sub%20dir/b%20%C3%A9.psd" "file://$work/fill/c.ico" ||
            fail "the factory did not find the filled thumbnails ($flavor)"
    done
fi

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "PASS"
