#!/bin/bash
# Installs the build into a temporary prefix with a temporary HOME and checks
# what a desktop sees: the menu entry, the thumbnailer entry and program, the
# MIME package, the man page, the dialog opened by the menu entry, and an
# uninstall that leaves no file behind.
#   install_test.sh SOURCE-DIR BUILD-DIR
# Exit status 77: skipped (a tool is missing).
set -u
src=$1
build=$2
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

for tool in cmake desktop-file-validate man update-mime-database; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing" >&2; exit 77; }
done

tmp=$(mktemp -d /tmp/miniaro-install-XXXXXX)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    chmod -R u+w "$tmp" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
mkdir -p "$HOME"
# A per-user install gets no thumbnailer entry (GNOME's sandbox would not see
# its program) and says so.
cmake --install "$build" --prefix "$HOME/.local" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
[ -e "$HOME/.local/share/thumbnailers/miniaro.thumbnailer" ] && bad "a per-user install has a thumbnailer entry"
grep -q "Not installing share/thumbnailers/miniaro.thumbnailer" "$tmp/install.log" ||
    bad "a per-user install does not say why it has no thumbnailer entry"
[ -x "$HOME/.local/bin/miniaro-thumbnailer" ] || bad "a per-user install has no thumbnailer program"
xargs rm -f <"$build/install_manifest.txt"
rm -rf "$HOME/.local"
# The rest as installed into /usr/local, staged under a DESTDIR. The manifest
# goes to a copy of the build's own, so parallel runs do not meet.
prefix=$tmp/root/usr/local
DESTDIR=$tmp/root cmake --install "$build" --prefix /usr/local >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
manifest=$tmp/install_manifest.txt
sed "s|^|$tmp/root|" "$build/install_manifest.txt" >"$manifest"

# Installed programs, found by their bare names as the entries name them.
export PATH=$prefix/bin:$PATH
for f in bin/miniaro bin/miniaro-thumbnailer lib/miniaro/miniaro-metafile.so share/applications/miniaro.desktop share/man/man1/miniaro.1 \
         share/thumbnailers/miniaro.thumbnailer share/mime/packages/miniaro.xml share/metainfo/org.miniaro.Miniaro.metainfo.xml \
         share/icons/hicolor/scalable/apps/miniaro.svg; do
    [ -f "$prefix/$f" ] || bad "$f is not installed"
done
for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/miniaro.png
    [ "$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print $3*256+$4, $7*256+$8}')" = "$size $size" ] ||
        bad "no ${size}x${size} icon"
done

# The menu entry.
desktop=$prefix/share/applications/miniaro.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || bad "desktop-file-validate: $out"
[ -z "$out" ] || bad "desktop-file-validate says: $out"
grep -qx 'Name=Miniaro Options' "$desktop" || bad "the menu entry is not \"Miniaro Options\""
grep -qx 'Icon=miniaro' "$desktop" || bad "the menu entry has no icon"
menu_exec=$(sed -n 's/^Exec=//p' "$desktop")
[ "$menu_exec" = miniaro ] || bad "the menu entry runs \"$menu_exec\""

# The thumbnailer entry.
entry=$prefix/share/thumbnailers/miniaro.thumbnailer
[ "$(sed -n 1p "$entry")" = "[Thumbnailer Entry]" ] || bad "no [Thumbnailer Entry] group"
grep -qx 'TryExec=miniaro-thumbnailer' "$entry" || bad "no TryExec"
thumb_exec=$(sed -n 's/^Exec=//p' "$entry")
for code in %s %i %o; do
    case " $thumb_exec " in *" $code "*) ;; *) bad "Exec lacks $code: $thumb_exec" ;; esac
done
mime_types=$(sed -n 's/^MimeType=//p' "$entry")
[ -n "$mime_types" ] || bad "no MimeType"

# Every type the thumbnailer claims is known to the MIME database once our
# package is added; our own types are recognised by name and content.
update-mime-database "$prefix/share/mime" >/dev/null 2>&1 || bad "update-mime-database failed"
for type in ${mime_types//;/ }; do
    [ -f "$prefix/share/mime/$type.xml" ] || [ -f "/usr/share/mime/$type.xml" ] || bad "unknown MIME type $type"
done
if command -v gio >/dev/null; then
    fixtures=$src/tests/readers/fixtures
    mkdir -p "$tmp/mime"
    cp "$fixtures/psp-v5-pal8-none.psp" "$tmp/mime/noname"
    while read -r file type; do
        got=$(XDG_DATA_DIRS=$prefix/share:/usr/share gio info -a standard::content-type "$file" 2>/dev/null |
              sed -n 's/^ *standard::content-type: //p')
        [ "$got" = "$type" ] || bad "$file is $got, not $type"
    done <<EOF
$fixtures/psp-v5-pal8-none.psp image/x-paintshoppro
$tmp/mime/noname image/x-paintshoppro
$fixtures/autodesk/small.cel image/x-autodesk-cel
$fixtures/halo.cut image/x-halo-cut
$fixtures/matte-gamma.rla image/x-rla
$fixtures/rgb.rpf image/x-rla
$fixtures/rgb.pcx image/vnd.zbrush.pcx
EOF
fi

# The man page renders, with the settings and where they live.
page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/miniaro.1" 2>"$tmp/man.err")
[ -s "$tmp/man.err" ] && bad "man -l: $(cat "$tmp/man.err")"
for word in SETTINGS Identity Sharpen Draft XDG_CONFIG_HOME/miniaro/miniaro.ini "Create thumbnail(s)" miniaro-thumbnailer; do
    grep -qF -- "$word" <<<"$page" || bad "the man page does not mention $word"
done

# The thumbnailer's Exec line, %s %i %o substituted as a file manager does,
# on one file of each format; a PNG no larger than the size asked.
run_thumbnailer() {
    local size=$1 in=$2 out=$3 cmd=
    for word in $thumb_exec; do
        case $word in %s) word=$size ;; %i) word=$in ;; %o) word=$out ;; esac
        cmd="$cmd '$word'"
    done
    eval "env DISPLAY= WAYLAND_DISPLAY= $cmd" 2>"$tmp/thumb.err"
}
fixtures=$src/tests/readers/fixtures
while read -r file width height; do
    out=$tmp/thumb.png
    rm -f "$out"
    run_thumbnailer 8 "$fixtures/$file" "$out" || bad "thumbnailer failed on $file: $(cat "$tmp/thumb.err")"
    got=$(od -An -tu1 -j16 -N8 "$out" 2>/dev/null | awk '{print $3*256+$4, $7*256+$8}')
    [ "$got" = "$width $height" ] || bad "$file: thumbnail is '$got', not $width x $height"
done <<EOF
rgb.pcx 8 4
rgb-rle.psd 8 6
psp-v5-rgba-deflate.psp 7 5
rgb-rle.sgi 8 6
rgb-rle.tga 8 6
ppm/raw.ppm 8 4
autodesk/small.cel 5 3
halo.cut 7 3
matte-gamma.rla 7 5
../../picture/fixtures/ico/depths.ico 8 8
../../metafile/fixtures/shapes.wmf 8 6
../../metafile/fixtures/shapes.emf 8 6
EOF
echo "hello" >"$tmp/notes.pcx"
run_thumbnailer 128 "$tmp/notes.pcx" "$tmp/none.png" && bad "the thumbnailer accepted a text file"
[ -e "$tmp/none.png" ] && bad "the thumbnailer left a file for a text file"

# The menu entry's command opens the dialog. The prefix's bin/ cannot be
# written, so the settings go to the user's configuration folder.
if [ -x "$prefix/lib/miniaro/miniaro-dialog" ] && command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
    exec 3< <(Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp 2>/dev/null & echo "pid $!")
    read -r _ xvfb_pid <&3
    read -r display <&3
    export DISPLAY=:$display WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb
    chmod 0555 "$prefix/bin"
    as_user=()
    # Root writes anywhere: the dialog runs as nobody to see the fallback.
    if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
        chmod 0777 "$HOME"
        chmod o+rx "$tmp"
        as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    "${as_user[@]}" $menu_exec >"$tmp/dialog.log" 2>&1 &
    dialog=$!
    window=
    for _ in $(seq 100); do
        window=$(xdotool search --name '^Miniaro - Options$' 2>/dev/null | head -1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || bad "the menu entry opened no dialog: $(cat "$tmp/dialog.log")"
    # Ended as at logout: it saves and exits.
    kill -TERM "$dialog" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$dialog" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$dialog" 2>/dev/null && { bad "the dialog did not end on SIGTERM"; kill -KILL "$dialog"; }
    if [ ${#as_user[@]} -gt 0 ] || [ ! -w "$prefix/bin" ]; then
        grep -q '^Wide=180' "$XDG_CONFIG_HOME/miniaro/miniaro.ini" 2>/dev/null ||
            bad "the dialog saved no settings in $XDG_CONFIG_HOME/miniaro: $(cat "$tmp/dialog.log")"
        [ -e "$prefix/bin/miniaro.ini" ] && bad "the dialog wrote into the prefix"
    fi
    chmod 0755 "$prefix/bin"
    rm -f "$prefix/bin/miniaro.ini"
else
    echo "note: the dialog was not started (no dialog program, Xvfb or xdotool)" >&2
fi

# Uninstalling as the README says leaves no file of ours (the MIME cache
# is update-mime-database's, which the README has the user run again), nor
# the folder that only our programs use.
xargs rm -f <"$manifest"
[ ! -d "$prefix/lib/miniaro" ] || rmdir "$prefix/lib/miniaro" || bad "lib/miniaro is not empty after uninstalling"
update-mime-database "$prefix/share/mime" >/dev/null 2>&1
find "$prefix/share/mime" -mindepth 1 -maxdepth 1 ! -name packages -exec rm -rf {} +
left=$(find "$prefix" -type f -o -type l)
[ -z "$left" ] || bad "left after uninstalling: $left"

exit $fail
