#!/bin/sh
# Remakes the SVG fuzz seeds: small drawings written out again by librsvg's
# own rsvg-convert (through Cairo's SVG surface), one of them gzipped.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/shapes.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16" viewBox="0 0 12 8">
<defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue" stop-opacity=".4"/></linearGradient>
<filter id="b"><feGaussianBlur stdDeviation=".5"/></filter><clipPath id="c"><circle cx="6" cy="4" r="3"/></clipPath></defs>
<rect width="12" height="8" fill="url(#g)"/><path d="M1 1 L11 7 Q 6 0 1 7 Z" stroke="#000" fill="none" filter="url(#b)"/>
<g clip-path="url(#c)" opacity=".7"><rect x="3" y="1" width="6" height="6" fill="green"/></g>
<text x="1" y="7" font-size="3">Ag</text><use href="#c" x="2"/></svg>
SVG
cat > "$tmp/nosize.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg"><circle cx="-5" cy="3" r="4" stroke="#123" stroke-width="2"/></svg>
SVG
rsvg-convert -f svg -o shapes.svg "$tmp/shapes.svg"
gzip -9n < shapes.svg > shapes.svgz
cp "$tmp/nosize.svg" nosize.svg
cp "$tmp/shapes.svg" source.svg
