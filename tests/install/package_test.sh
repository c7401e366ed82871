#!/bin/bash
# Builds the Debian source and binary packages with tools/make-deb (that is,
# dpkg-buildpackage and debian/) and inspects them: the control fields and
# the dependencies dh_shlibdeps computed, the files the package holds, the
# copyright file and changelog, the hardening of every ELF file in it,
# lintian's verdict, and the packed programs running.
#   package_test.sh SOURCE-DIR
# Exit status 77: skipped (a tool of the script missing; tools/install-deps
# test installs them all).
set -u
src=$1
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

for tool in dpkg-buildpackage dh dpkg-deb lintian readelf; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing" >&2; exit 77; }
done
tmp=$(mktemp -d /tmp/miniaro-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# What building needs is what the source package declares: every package of
# tools/install-deps' build list (but the compiler, which build-essential
# brings) is among debian/control's Build-Depends.
depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$src/debian/control")
for p in $(awk '/^build=\(/ {on = 1} on {print; if (/\)/) exit}' "$src/tools/install-deps" | sed 's/^build=(//; s/).*//'); do
    [ "$p" = g++ ] && continue
    grep -qE "(^|[ ,])$p([ ,(]|$)" <<<"$depends" || bad "tools/install-deps builds with $p, debian/control does not name it"
done
# Lintian's verdict is the package's own: no overrides.
find "$src/debian" -name '*lintian-overrides*' | grep -q . && bad "debian/ holds lintian overrides"

start=$SECONDS
deb=$("$src/tools/make-deb" "$tmp" -F) || { echo "FAIL: make-deb failed" >&2; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'" >&2; exit 1; }
echo "note: the packages took $((SECONDS - start)) s to build" >&2

info=$(dpkg-deb -I "$deb")
# The dependencies of the programs, the Qt programs and the module (only the
# metafile module links Cairo).
for field in "Package: miniaro" "Section: graphics" "Architecture: $(dpkg --print-architecture)" "Maintainer: " \
             "Description: " "Installed-Size: " "Depends: .*libqt6widgets6" "Depends: .*libjpeg62-turbo" \
             "Depends: .*zlib1g" "Depends: .*libcairo2"; do
    grep -q "^ $field" <<<"$info" || bad "no control field matching '$field'"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for want in "-rwxr-xr-x ./usr/bin/miniaro" "-rwxr-xr-x ./usr/bin/miniaro-thumbnailer" \
            "-rwxr-xr-x ./usr/lib/miniaro/miniaro-dialog" "-rwxr-xr-x ./usr/lib/miniaro/miniaro-message" \
            "-rwxr-xr-x ./usr/lib/miniaro/miniaro-clipboard" "-rw-r--r-- ./usr/lib/miniaro/miniaro-metafile.so" \
            "-rw-r--r-- ./usr/share/applications/miniaro.desktop" \
            "-rw-r--r-- ./usr/share/man/man1/miniaro.1.gz" "-rw-r--r-- ./usr/share/thumbnailers/miniaro.thumbnailer" \
            "-rw-r--r-- ./usr/share/metainfo/org.miniaro.Miniaro.metainfo.xml" \
            "-rw-r--r-- ./usr/share/mime/packages/miniaro.xml" "-rw-r--r-- ./usr/share/doc/miniaro/copyright" \
            "-rw-r--r-- ./usr/share/doc/miniaro/changelog.gz" \
            "-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/miniaro.png" \
            "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/miniaro.svg"; do
    grep -qxF -- "$want" <<<"$contents" || bad "the package lacks $want"
done
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' | grep -q . && bad "files not owned by root"

# What the package unpacks to works: the copyright and changelog read, and
# the stripped thumbnailer makes a thumbnail.
dpkg-deb -x "$deb" "$tmp/root"
grep -q '^Copyright: ' "$tmp/root/usr/share/doc/miniaro/copyright" || bad "the copyright file has no Copyright field"
zcat "$tmp/root/usr/share/doc/miniaro/changelog.gz" | head -1 | grep -q '^miniaro (' || bad "the changelog does not start with the package"
"$tmp/root/usr/bin/miniaro-thumbnailer" -s 4 "$src/tests/readers/fixtures/rgb.pcx" "$tmp/t.png" || bad "the packed thumbnailer failed"
[ "$(od -An -tu1 -j16 -N8 "$tmp/t.png" | awk '{print $3*256+$4, $7*256+$8}')" = "4 2" ] || bad "the packed thumbnailer wrote no 4 x 2 PNG"
# A metafile: the thumbnailer opens the packed module from ../lib/miniaro.
"$tmp/root/usr/bin/miniaro-thumbnailer" -s 8 "$src/tests/metafile/fixtures/shapes.emf" "$tmp/m.png" ||
    bad "the packed thumbnailer failed on a metafile"
[ "$(od -An -tu1 -j16 -N8 "$tmp/m.png" | awk '{print $3*256+$4, $7*256+$8}')" = "8 6" ] ||
    bad "the packed thumbnailer wrote no 8 x 6 PNG of a metafile"

# The thumbnailer's manual page, a link to miniaro(1).
[ -e "$tmp/root/usr/share/man/man1/miniaro-thumbnailer.1.gz" ] || bad "the package has no miniaro-thumbnailer(1)"

# Every ELF file in the package (programs, Qt programs, modules, whatever
# gets installed) hardened as dpkg-buildflags asks: position independent,
# read-only relocations bound at start, the stack protector, and fortified
# functions in the two programs on PATH (the small clipboard program and the
# metafile module call memcpy and the like only with sizes known at run
# time, so the compiler has nothing to fortify there).
elves=0
while IFS= read -r -d '' f; do
    [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    name=${f#"$tmp/root"}
    headers=$(readelf -hld "$f" 2>/dev/null)
    grep -q 'Type: *DYN' <<<"$headers" || bad "$name is not position independent"
    grep -q 'GNU_RELRO' <<<"$headers" || bad "$name has no read-only relocations"
    grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' <<<"$headers" || bad "$name is not bound at start"
    symbols=$(readelf --dyn-syms -W "$f" 2>/dev/null)
    grep -q '__stack_chk_fail' <<<"$symbols" || bad "$name has no stack protector"
    case $name in /usr/bin/*) grep -q '__[a-z0-9_]*_chk\b' <<<"$symbols" || bad "$name uses no fortified functions" ;; *) ;; esac
done < <(find "$tmp/root" -type f -print0)
[ $elves -ge 6 ] || bad "only $elves ELF files in the package"

# Lintian on the whole upload (source package, binary package, debug
# symbols): no error and no warning. Its informational tags are allowed.
verdict=$(lintian "$tmp"/*.changes 2>&1 | grep -v "running with root privileges")
grep -q '^[EW]:' <<<"$verdict" && bad "lintian: $verdict"
exit $fail
