#!/usr/bin/env python3
"""Writes the small DNG files the raw module's tests read (run once; the
files are committed in fixtures/):

  plain.dng    97 x 65 RGGB mosaic, 12-bit samples in 16-bit words, no
               preview, upright.
  preview.dng  96 x 64 mosaic of the same scene with a 48 x 32 baseline JPEG
               preview (made by cjpeg) in its first IFD, the mosaic in a
               SubIFD, and Orientation 6 (turn 90 degrees clockwise to show).
               The preview shows a different pattern (bands) from the mosaic,
               so a test sees which of the two was decoded.
  bitmap.dng   the same with the banded preview stored as uncompressed
               8-bit RGB (as DNG's own thumbnails are), upright.

The mosaic's sensor data lies at the end of each file, so that cutting the
file cuts the rows.

  tests/modules/raw/make_fixtures.py [folder]

The benchmark's camera-sized DNG comes from a picture (a binary PPM):
the mosaic sampled from it, and a full-size JPEG preview of it (cjpeg,
quality 90), as cameras store them:

  tests/modules/raw/make_fixtures.py --from PPM OUT.dng [--no-preview]
"""
import os
import struct
import subprocess
import sys
import tempfile

SHORT, LONG, ASCII, RATIONAL, BYTE, SRATIONAL = 3, 4, 2, 5, 1, 10


def scene(x, y, w, h):
    """A smooth colour scene with a bright square: R, G, B in 0..1."""
    r = x / (w - 1)
    g = y / (h - 1)
    b = 1.0 - (x + y) / (w + h - 2)
    if w // 3 <= x < w // 2 and h // 3 <= y < h // 2:
        r, g, b = 0.95, 0.9, 0.2
    return r, g, b


def mosaic(w, h, white=4095, black=64):
    """RGGB cells: 16-bit little-endian words."""
    out = bytearray()
    for y in range(h):
        for x in range(w):
            r, g, b = scene(x, y, w, h)
            c = (r, g)[x & 1] if y % 2 == 0 else (g, b)[x & 1]
            out += struct.pack("<H", int(black + c * (white - black) * 0.8 + 0.5))
    return bytes(out)


def bands(w, h):
    """A banded picture (not the mosaic's scene): R, G, B bytes."""
    out = bytearray()
    for y in range(h):
        for x in range(w):
            out += bytes(((40, 200, 40), (200, 40, 40), (40, 40, 200), (220, 220, 220))[(x * 4) // w])
    return bytes(out)


def preview_jpeg(w, h):
    """The banded picture as a baseline JPEG."""
    ppm = b"P6\n%d %d\n255\n" % (w, h) + bands(w, h)
    with tempfile.NamedTemporaryFile(suffix=".ppm") as f:
        f.write(ppm)
        f.flush()
        return subprocess.run(["cjpeg", "-quality", "95", "-baseline", f.name], check=True,
                              capture_output=True).stdout


class Ifd:
    def __init__(self):
        self.tags = {}

    def add(self, tag, typ, values):
        self.tags[tag] = (typ, values)


def pack_values(typ, values):
    if typ == ASCII:
        return values.encode() + b"\0", len(values) + 1
    if typ == BYTE:
        return bytes(values), len(values)
    if typ == SHORT:
        return struct.pack("<%dH" % len(values), *values), len(values)
    if typ == LONG:
        return struct.pack("<%dI" % len(values), *values), len(values)
    if typ in (RATIONAL, SRATIONAL):
        flat = [v for pair in values for v in pair]
        return struct.pack("<%d%s" % (len(flat), "I" if typ == RATIONAL else "i"), *flat), len(values)
    raise ValueError(typ)


def write_tiff(ifds, blobs):
    """ifds: list of Ifd; the tags whose values are ("blob", name) or
    ("ifd", index) are filled with the offsets of blobs / IFDs. The first
    IFD chains to none; the others are reached through SubIFDs. Blobs are
    written after the IFDs, in the order given."""
    # Layout: header, IFDs with their out-of-line values, then blobs.
    def ifd_size(ifd):
        size = 2 + 12 * len(ifd.tags) + 4
        for typ, values in ifd.tags.values():
            if isinstance(values, tuple):
                continue
            data, _ = pack_values(typ, values)
            if len(data) > 4:
                size += len(data) + (len(data) & 1)
        return size

    offsets = []
    pos = 8
    for ifd in ifds:
        offsets.append(pos)
        pos += ifd_size(ifd)
    blob_offsets = {}
    for name, data in blobs:
        blob_offsets[name] = pos
        pos += len(data) + (len(data) & 1)

    out = bytearray(b"II*\0" + struct.pack("<I", offsets[0]))
    for ifd, start in zip(ifds, offsets):
        extra_at = start + 2 + 12 * len(ifd.tags) + 4
        entries = bytearray(struct.pack("<H", len(ifd.tags)))
        extra = bytearray()
        for tag in sorted(ifd.tags):
            typ, values = ifd.tags[tag]
            if isinstance(values, tuple):
                kind, ref = values
                value = blob_offsets[ref] if kind == "blob" else offsets[ref]
                values = [value]
            data, count = pack_values(typ, values)
            if len(data) <= 4:
                field = data.ljust(4, b"\0")
            else:
                field = struct.pack("<I", extra_at + len(extra))
                extra += data + (b"\0" if len(data) & 1 else b"")
            entries += struct.pack("<HHI", tag, typ, count) + field
        entries += struct.pack("<I", 0)
        assert len(out) == start
        out += entries + extra
    for name, data in blobs:
        assert len(out) == blob_offsets[name]
        out += data + (b"\0" if len(data) & 1 else b"")
    return bytes(out)


def raw_tags(ifd, w, h, data_len):
    ifd.add(254, LONG, [0])
    ifd.add(256, LONG, [w])
    ifd.add(257, LONG, [h])
    ifd.add(258, SHORT, [16])
    ifd.add(259, SHORT, [1])
    ifd.add(262, SHORT, [32803])
    ifd.add(273, LONG, ("blob", "raw"))
    ifd.add(277, SHORT, [1])
    ifd.add(278, LONG, [h])
    ifd.add(279, LONG, [data_len])
    ifd.add(284, SHORT, [1])
    ifd.add(33421, SHORT, [2, 2])
    ifd.add(33422, BYTE, [0, 1, 1, 2])
    ifd.add(50714, LONG, [64])  # BlackLevel
    ifd.add(50717, LONG, [4095])  # WhiteLevel


def camera_tags(ifd, orientation):
    ifd.add(271, ASCII, "Miniaro")
    ifd.add(272, ASCII, "Test Camera")
    ifd.add(274, SHORT, [orientation])
    ifd.add(50706, BYTE, [1, 4, 0, 0])  # DNGVersion
    ifd.add(50707, BYTE, [1, 1, 0, 0])
    ifd.add(50708, ASCII, "Miniaro Test Camera")
    # ColorMatrix1 (XYZ to camera): sRGB's, so the camera's RGB is sRGB.
    m = [0.4124, 0.3576, 0.1805, 0.2126, 0.7152, 0.0722, 0.0193, 0.1192, 0.9505]
    inv = invert3(m)
    ifd.add(50721, SRATIONAL, [(int(round(v * 10000)), 10000) for v in inv])
    ifd.add(50728, RATIONAL, [(1, 1), (1, 1), (1, 1)])  # AsShotNeutral
    ifd.add(50778, SHORT, [21])  # CalibrationIlluminant1: D65


def invert3(m):
    a, b, c, d, e, f, g, h, i = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det]


def plain():
    w, h = 97, 65
    data = mosaic(w, h)
    ifd = Ifd()
    raw_tags(ifd, w, h, len(data))
    camera_tags(ifd, 1)
    return write_tiff([ifd], [("raw", data)])


def preview():
    w, h = 96, 64
    data = mosaic(w, h)
    jpeg = preview_jpeg(48, 32)
    main = Ifd()
    main.add(254, LONG, [1])
    main.add(256, LONG, [48])
    main.add(257, LONG, [32])
    main.add(258, SHORT, [8, 8, 8])
    main.add(259, SHORT, [7])
    main.add(262, SHORT, [6])
    main.add(273, LONG, ("blob", "jpeg"))
    main.add(277, SHORT, [3])
    main.add(278, LONG, [32])
    main.add(279, LONG, [len(jpeg)])
    main.add(284, SHORT, [1])
    main.add(330, LONG, ("ifd", 1))  # SubIFDs
    camera_tags(main, 6)
    sub = Ifd()
    raw_tags(sub, w, h, len(data))
    return write_tiff([main, sub], [("jpeg", jpeg), ("raw", data)])


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", "an 8-bit binary PPM"
    return int(fields[1]), int(fields[2]), data[at + 1:]


def from_picture(ppm, out, preview=True):
    w, h, rgb = read_ppm(ppm)
    # 12-bit samples (8-bit ones times 16) as little-endian 16-bit words,
    # built a row at a time from byte slices.
    low = bytes((v << 4) & 0xFF for v in range(256))
    high = bytes(v >> 4 for v in range(256))
    rows = []
    for y in range(h):
        row = rgb[3 * w * y:3 * w * (y + 1)]
        cells = bytearray(w)
        if y % 2 == 0:
            cells[0::2], cells[1::2] = row[0::6], row[4::6]  # R G
        else:
            cells[0::2], cells[1::2] = row[1::6], row[5::6]  # G B
        words = bytearray(2 * w)
        words[0::2], words[1::2] = cells.translate(low), cells.translate(high)
        rows.append(bytes(words))
    data = b"".join(rows)
    if not preview:
        ifd = Ifd()
        raw_tags(ifd, w, h, len(data))
        ifd.tags[50714] = (LONG, [0])
        camera_tags(ifd, 1)
        with open(out, "wb") as f:
            f.write(write_tiff([ifd], [("raw", data)]))
        return
    jpeg = subprocess.run(["cjpeg", "-quality", "90", ppm], check=True, capture_output=True).stdout
    main = Ifd()
    main.add(254, LONG, [1])
    main.add(256, LONG, [w])
    main.add(257, LONG, [h])
    main.add(258, SHORT, [8, 8, 8])
    main.add(259, SHORT, [7])
    main.add(262, SHORT, [6])
    main.add(273, LONG, ("blob", "jpeg"))
    main.add(277, SHORT, [3])
    main.add(278, LONG, [h])
    main.add(279, LONG, [len(jpeg)])
    main.add(284, SHORT, [1])
    main.add(330, LONG, ("ifd", 1))
    camera_tags(main, 1)
    sub = Ifd()
    raw_tags(sub, w, h, len(data))
    sub.tags[50714] = (LONG, [0])
    with open(out, "wb") as f:
        f.write(write_tiff([main, sub], [("jpeg", jpeg), ("raw", data)]))


def bitmap():
    w, h = 96, 64
    data = mosaic(w, h)
    rgb = bands(48, 32)
    main = Ifd()
    main.add(254, LONG, [1])
    main.add(256, LONG, [48])
    main.add(257, LONG, [32])
    main.add(258, SHORT, [8, 8, 8])
    main.add(259, SHORT, [1])
    main.add(262, SHORT, [2])
    main.add(273, LONG, ("blob", "rgb"))
    main.add(277, SHORT, [3])
    main.add(278, LONG, [32])
    main.add(279, LONG, [len(rgb)])
    main.add(284, SHORT, [1])
    main.add(330, LONG, ("ifd", 1))
    camera_tags(main, 1)
    sub = Ifd()
    raw_tags(sub, w, h, len(data))
    return write_tiff([main, sub], [("rgb", rgb), ("raw", data)])


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--from":
        from_picture(sys.argv[2], sys.argv[3], sys.argv[4:] != ["--no-preview"])
        return
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "fixtures")
    os.makedirs(folder, exist_ok=True)
    for name, make in (("plain.dng", plain), ("preview.dng", preview), ("bitmap.dng", bitmap)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
