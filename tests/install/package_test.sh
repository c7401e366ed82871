#!/bin/bash
# Builds the Debian package with tools/make-deb and inspects it: the control
# fields, the files it holds, the copyright file and changelog, lintian's
# verdict (when lintian is installed), and the packed programs running.
#   package_test.sh SOURCE-DIR BUILD-DIR
# Exit status 77: skipped (dpkg-deb or another tool of the script missing).
set -u
src=$1
build=$2
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

for tool in dpkg-deb dpkg-shlibdeps strip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing" >&2; exit 77; }
done
tmp=$(mktemp -d /tmp/miniaro-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

deb=$("$src/tools/make-deb" "$build" "$tmp") || { echo "FAIL: make-deb failed" >&2; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'" >&2; exit 1; }

info=$(dpkg-deb -I "$deb")
for field in "Package: miniaro" "Section: graphics" "Architecture: $(dpkg --print-architecture)" "Maintainer: " \
             "Description: " "Installed-Size: " "Depends: .*libqt6widgets6" "Depends: .*libjpeg62-turbo" "Depends: .*zlib1g"; do
    grep -q "^ $field" <<<"$info" || bad "no control field matching '$field'"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for want in "-rwxr-xr-x ./usr/bin/miniaro" "-rwxr-xr-x ./usr/bin/miniaro-thumbnailer" \
            "-rwxr-xr-x ./usr/lib/miniaro/miniaro-dialog" "-rwxr-xr-x ./usr/lib/miniaro/miniaro-message" \
            "-rwxr-xr-x ./usr/lib/miniaro/miniaro-clipboard" "-rw-r--r-- ./usr/lib/miniaro/miniaro-metafile.so" \
            "-rw-r--r-- ./usr/share/applications/miniaro.desktop" \
            "-rw-r--r-- ./usr/share/man/man1/miniaro.1.gz" "-rw-r--r-- ./usr/share/thumbnailers/miniaro.thumbnailer" \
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

# Every program and module hardened as dpkg-buildflags asks: position
# independent, read-only relocations bound at start, the stack protector, and
# fortified functions in the two programs on PATH (the small clipboard
# program and the metafile module call memcpy and the like only with sizes
# known at run time, so the compiler has nothing to fortify there).
for f in "$tmp"/root/usr/bin/* "$tmp"/root/usr/lib/miniaro/*; do
    name=${f#"$tmp/root"}
    headers=$(readelf -hld "$f" 2>/dev/null)
    grep -q 'Type: *DYN' <<<"$headers" || bad "$name is not position independent"
    grep -q 'GNU_RELRO' <<<"$headers" || bad "$name has no read-only relocations"
    grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' <<<"$headers" || bad "$name is not bound at start"
    symbols=$(readelf --dyn-syms -W "$f" 2>/dev/null)
    grep -q '__stack_chk_fail' <<<"$symbols" || bad "$name has no stack protector"
    case $name in /usr/bin/*) grep -q '__[a-z0-9_]*_chk\b' <<<"$symbols" || bad "$name uses no fortified functions" ;; *) ;; esac
done

# No errors from lintian, and no copies of libraries or missing hardening in
# our binaries (the programs link Debian's shared libraries, built with
# dpkg-buildflags' hardening).
if command -v lintian >/dev/null; then
    verdict=$(lintian --fail-on error "$deb" 2>&1 | grep -v "running with root privileges")
    grep -q '^E:' <<<"$verdict" && bad "lintian reports errors: $verdict"
    grep -q 'embedded-library\|statically-linked\|hardening-no' <<<"$verdict" && bad "lintian: $verdict"
else
    echo "note: lintian is not installed; the package was not checked by it" >&2
fi
exit $fail
