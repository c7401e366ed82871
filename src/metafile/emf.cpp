// Enhanced metafile records, played through the device context.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/byteorder.h"
#include "metafile/device.h"
#include "metafile/player.h"

namespace mf {

// One record's bytes. Reads outside the record give 0; handlers check the
// sizes of their fixed fields and arrays with Has before use.
struct Rec {
    // Points at the record's first byte, its type field, so every offset below counts from there
    // and offset 8 is the first byte after the type and size.
    const uint8_t* P;
    // The record's length in bytes, as taken from its size field; every accessor treats bytes at
    // or past N as absent.
    size_t N;
    // Tests off <= N first so that N - off cannot wrap, and never forms off + len, which could;
    // e.g. N=20, off=16, len=8 fails because 8 > 4.
    bool Has(size_t off, size_t len) const { return off <= N && len <= N - off; }
    uint32_t U32(size_t off) const { return Has(off, 4) ? LoadU32LE(P + off) : 0; }
    int32_t I32(size_t off) const { return int32_t(U32(off)); }
    int16_t I16(size_t off) const { return Has(off, 2) ? int16_t(LoadU16LE(P + off)) : 0; }
    uint16_t U16(size_t off) const { return Has(off, 2) ? LoadU16LE(P + off) : 0; }
    // Reads the four bytes as an IEEE float through memcpy rather than a pointer cast.
    float F32(size_t off) const
    {
        uint32_t v = U32(off);
        float f;
        std::memcpy(&f, &v, 4);
        // NaN and infinities become 0, so a damaged transform entry turns into a zero coefficient
        // rather than spreading non-finite values into later coordinates.
        return std::isfinite(f) ? f : 0.0f;
    }
    // Two consecutive signed 32-bit values, x then y; Pt16 below does the same with 16-bit values,
    // as used by the compact point records.
    Point Pt32(size_t off) const { return {double(I32(off)), double(I32(off + 4))}; }
    Point Pt16(size_t off) const { return {double(I16(off)), double(I16(off + 2))}; }
};

// Decodes the bitmap of a record given its offsets and sizes (relative to
// the record's start).
bool RecordDib(const Device& dev, const Rec& r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits,
               TDibPixels& out)
{
    // Fails without decoding when the decoder tests false, the header is empty, or either byte
    // range runs past the record; a zero cbBits still passes the range test.
    if (!dev.Dib || cbBmi == 0 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return false;
    return dev.Dib(r.P + offBmi, cbBmi, r.P + offBits, cbBits, out);
}

// The six floats in record order fill A to F, which the Affine comment pairs with eM11, eM12,
// eM21, eM22, eDx and eDy.
Affine ReadXform(const Rec& r, size_t off)
{
    return {r.F32(off), r.F32(off + 4), r.F32(off + 8), r.F32(off + 12), r.F32(off + 16), r.F32(off + 20)};
}

namespace {

// Polylines and polygons with 32-bit (wide) or 16-bit points.
void PolyRecord(Device& dev, const Rec& r, bool wide, int kind)
{
    // kind: 0 polyline, 1 polygon, 2 bezier, 3 polylineto, 4 polybezierto
    uint32_t n = r.U32(24);
    // Bytes per point: two 32-bit or two 16-bit coordinates.
    size_t ps = wide ? 8 : 4;
    // The whole point array after the bounds and count must lie inside the record; n is widened to
    // size_t before the multiply.
    if (!r.Has(28, size_t(n) * ps)) return;
    auto pt = [&](size_t i) { return wide ? r.Pt32(28 + i * 8) : r.Pt16(28 + i * 4); };
    dev.Begin();
    // The "to" variants draw from the current position instead of from their first point, and
    // inside an open path they extend its last figure.
    if (kind == 3 || kind == 4) {
        dev.StartAt(dev.S.Cur);
        size_t i = 0;
        // Béziers take three points each and a short tail is ignored; e.g. n=7 draws two curves, i
        // stops at 6 and the current position becomes pt(5).
        if (kind == 3)
            for (; i < n; ++i) dev.LineTo(pt(i));
        else
            for (; i + 3 <= n; i += 3) dev.BezierTo(pt(i), pt(i + 1), pt(i + 2));
        // With no segment drawn (n=0, or fewer than three Bézier points) the current position
        // stays where it was.
        if (i > 0) dev.S.Cur = pt(i - 1);
        dev.Finish(false, true);
        return;
    }
    // The other kinds need a start point; an empty record draws nothing and starts no shape.
    if (n == 0) return;
    dev.MoveTo(pt(0));
    // A plain poly-Bézier uses pt(0) as its start, then triples; n=4 makes one curve, n=6 still
    // one.
    if (kind == 2) {
        for (size_t i = 1; i + 3 <= n; i += 3) dev.BezierTo(pt(i), pt(i + 1), pt(i + 2));
    } else {
        for (size_t i = 1; i < n; ++i) dev.LineTo(pt(i));
    }
    // Only polygons close and fill; polylines and Béziers are stroked only.
    if (kind == 1) dev.CloseFigure();
    dev.Finish(kind == 1, true);
}

void PolyPolyRecord(Device& dev, const Rec& r, bool wide, bool polygon)
{
    // Number of polygons, then the total number of points shared by all of them.
    uint32_t polys = r.U32(24), total = r.U32(28);
    size_t ps = wide ? 8 : 4;
    // The per-polygon counts follow as 32-bit values and must fit before any point is read.
    if (!r.Has(32, size_t(polys) * 4)) return;
    // Points start right after the counts array.
    size_t at = 32 + size_t(polys) * 4;
    if (!r.Has(at, size_t(total) * ps)) return;
    dev.Begin();
    uint64_t used = 0;
    for (uint32_t k = 0; k < polys; ++k) {
        uint32_t c = r.U32(32 + size_t(k) * 4);
        // used is 64-bit, so used + c cannot wrap; a count that would go past total ends the loop
        // and drops it and every later polygon.
        if (used + c > total) break;
        for (uint32_t i = 0; i < c; ++i) {
            size_t o = at + size_t(used + i) * ps;
            Point p = wide ? r.Pt32(o) : r.Pt16(o);
            if (i == 0)
                dev.MoveTo(p);
            else
                dev.LineTo(p);
        }
        // An empty polygon adds no figure, so there is nothing to close.
        if (polygon && c) dev.CloseFigure();
        used += c;
    }
    // One Finish covers every figure, so the polygons are filled as a single shape under the
    // current fill mode.
    dev.Finish(polygon, true);
}

void PolyDrawRecord(Device& dev, const Rec& r, bool wide)
{
    // Layout: count, n points, then n type bytes, one per point.
    uint32_t n = r.U32(24);
    size_t ps = wide ? 8 : 4;
    // Both the point array and the type bytes after it must fit inside the record.
    if (!r.Has(28, size_t(n) * ps) || !r.Has(28 + size_t(n) * ps, n)) return;
    const uint8_t* types = r.P + 28 + size_t(n) * ps;
    auto pt = [&](size_t i) { return wide ? r.Pt32(28 + i * 8) : r.Pt16(28 + i * 4); };
    dev.Begin();
    dev.StartAt(dev.S.Cur);
    for (size_t i = 0; i < n; ++i) {
        // Bits 1 and 2 select the point's role: 6 move, 2 line, 4 first of a Bézier triple; bit 0,
        // tested below, closes the figure.
        uint8_t t = types[i] & 6;
        if (t == 6) {
            dev.MoveTo(pt(i));
        } else if (t == 2) {
            dev.LineTo(pt(i));
        } else if (t == 4 && i + 2 < n) {
            dev.BezierTo(pt(i), pt(i + 1), pt(i + 2));
            i += 2;
        }
        // After i += 2 this reads the close flag of the triple's last point.
        if (types[i] & 1) dev.CloseFigure();
        // The current position follows every point, so it ends at the last one read.
        dev.S.Cur = pt(i);
    }
    dev.Finish(false, true);
}

void TextRecord(Device& dev, const Rec& r, bool wide)
{
    // bounds, graphics mode, x scale, y scale, then the text block.
    if (!r.Has(36, 40)) return;
    // The text block starts at 36: reference point, count (44), string offset (48), options (52),
    // rectangle (56 to 72) and advances offset (72); the check above covers all of these.
    Point ref = r.Pt32(36);
    uint32_t n = r.U32(44), off = r.U32(48), options = r.U32(52), offDx = r.U32(72);
    Point rect[2] = {r.Pt32(56), r.Pt32(64)};
    // Bytes of string: two per UTF-16 unit or one per 8-bit character.
    size_t bytes = size_t(n) * (wide ? 2 : 1);
    std::vector<uint32_t> chars;
    // A string that lies outside the record leaves chars empty; Text still paints the opaque or
    // clipping box.
    if (n && r.Has(off, bytes)) chars = wide ? Utf16Chars(r.P + off, n) : Ansi8Chars(r.P + off, n);
    std::vector<double> dx;
    // Advances are read only when at least n 32-bit entries fit in the record.
    if (n && offDx && r.Has(offDx, size_t(n) * 4)) {
        // One advance per character (two for a pair with ETO_PDY).
        bool pdy = options & 0x2000;
        // With ETO_PDY each entry is an x and y pair, so the stride is 8 and only x is kept; when
        // pairs joined or halves dropped make chars shorter than n, all the advances are discarded
        // and Text measures the string itself.
        if (!pdy || r.Has(offDx, size_t(n) * 8))
            for (size_t i = 0; i < n; ++i) dx.push_back(r.I32(offDx + i * (pdy ? 8 : 4)));
        // Surrogate pairs are one character for us: keep the first advance.
        if (wide && chars.size() != n) dx.clear();
    }
    // The rectangle is passed only for the opaque or clipped options, and an all-zero rectangle
    // counts as none.
    bool useRect = (options & 0x6) && !(rect[0].X == 0 && rect[0].Y == 0 && rect[1].X == 0 && rect[1].Y == 0);
    // With TA_UPDATECP set, text starts at the current position and the record's reference point
    // is ignored.
    if (dev.S.TextAlign & 1) ref = dev.S.Cur;
    dev.Text(ref, chars, dx, options, useRect ? rect : nullptr);
}

Object PenObject(uint32_t style, double width, Colour c, bool geometric)
{
    Object o;
    o.Kind = okPen;
    // Aggregate order follows Pen's fields: style, width, geometric flag, colour.
    o.P = Pen {style, width, geometric, c};
    return o;
}

// The offsets below are those of both DIB-pattern brush records; the brush keeps the bitmap as a
// pattern surface.
void CreateBrushFromDib(Device& dev, const Rec& r, size_t index)
{
    // ihBrush, iUsage, offBmi, cbBmi, offBits, cbBits
    Object o;
    o.Kind = okBrush;
    o.B.Style = bsPattern;
    o.B.Color = 0x808080;
    uint32_t offBmi = r.U32(16), cbBmi = r.U32(20), offBits = r.U32(24), cbBits = r.U32(28);
    // If either range falls outside the record or the bitmap does not decode, the brush is still
    // created with style bsPattern, an empty Pattern and colour 0x808080.
    if (cbBmi && r.Has(offBmi, cbBmi) && r.Has(offBits, cbBits))
        o.B.Pattern = dev.DecodePattern(r.P + offBmi, cbBmi, r.P + offBits, cbBits);
    dev.CreateObject(index, std::move(o));
}

// Offsets inside LOGFONTW: height 12, width 16, escapement 20, orientation 24, weight 28, the
// three flag bytes 32 to 34, face 40; the check covers bytes 12 to 40, so the flag reads stay in
// range.
void FontObject(Device& dev, const Rec& r, size_t index)
{
    // ihFont, then LOGFONTW: height, width, escapement, orientation, weight,
    // italic, underline, strike-out, charset, 4 more bytes, 32 UTF-16 face.
    if (!r.Has(12, 28)) return;
    Object o;
    o.Kind = okFont;
    o.F.Height = r.I32(12);
    o.F.Escapement = r.I32(20);
    o.F.Weight = r.I32(28);
    o.F.Italic = r.P[32] != 0;
    o.F.Underline = r.P[33] != 0;
    o.F.StrikeOut = r.P[34] != 0;
    // At most 32 UTF-16 units of face name, fewer when the record ends sooner.
    size_t faceBytes = std::min<size_t>(64, r.N > 40 ? r.N - 40 : 0);
    // len counts whole units up to the first zero unit; the test len * 2 + 1 < faceBytes keeps
    // both bytes of each unit inside the record.
    size_t len = 0;
    while (len * 2 + 1 < faceBytes && (r.P[40 + len * 2] | r.P[41 + len * 2])) ++len;
    o.F.Face = Utf8(Utf16Chars(r.P + 40, len));
    dev.CreateObject(index, std::move(o));
}

// Appends two corners per rectangle of the region data starting at offset at, and returns false
// without appending when the header or rectangles do not fit in cb or in the record.
bool RegionRects(const Rec& r, size_t at, uint32_t cb, std::vector<Point>& out)
{
    // RGNDATAHEADER (32 bytes: size, type, count, region size, bounds), then
    // count rectangles.
    if (cb < 32 || !r.Has(at, cb)) return false;
    uint32_t count = r.U32(at + 8);
    // Computed in 64 bits so a huge count cannot wrap; e.g. cb=64 leaves 32 bytes, room for two
    // 16-byte rectangles.
    if (uint64_t(count) * 16 > cb - 32) return false;
    for (uint32_t i = 0; i < count; ++i) {
        size_t o = at + 32 + size_t(i) * 16;
        // Each rectangle holds left-top then right-bottom as 32-bit pairs.
        out.push_back(r.Pt32(o));
        out.push_back(r.Pt32(o + 8));
    }
    // A region with a count of zero also succeeds, leaving out unchanged.
    return true;
}

// Offsets: destination 24 to 36, rop 40, source origin 44 and 48, transform 52, bitmap offsets and
// sizes 84 to 96, source size 100 and 104 for stretch; for alpha blend the rop field holds the
// blend function's bytes from low to high, so 0x01FF0000 means per-pixel alpha with constant alpha
// 255.
void BltRecord(Device& dev, const Rec& r, bool stretch, bool blend = false)
{
    // bounds, xDest, yDest, cxDest, cyDest, rop, xSrc, ySrc, xform, bk colour,
    // usage, offBmi, cbBmi, offBits, cbBits[, cxSrc, cySrc]
    if (!r.Has(8, stretch ? 100 : 92)) return;
    double x = r.I32(24), y = r.I32(28), w = r.I32(32), h = r.I32(36);
    uint32_t rop = r.U32(40);
    double sx = r.I32(44), sy = r.I32(48);
    uint32_t offBmi = r.U32(84), cbBmi = r.U32(88), offBits = r.U32(92), cbBits = r.U32(96);
    // Without a bitmap the record only fills the destination with the brush or a constant colour,
    // according to rop.
    if (cbBmi == 0) {
        dev.PatBlt({x, y}, {x + w, y + h}, rop);
        return;
    }
    TDibPixels dib;
    // A bitmap that is out of range or fails to decode draws nothing.
    if (!RecordDib(dev, r, offBmi, cbBmi, offBits, cbBits, dib)) return;
    // Plain bit blt copies a source area the size of the destination.
    double sw = stretch ? r.I32(100) : w, sh = stretch ? r.I32(104) : h;
    // The source rectangle is in the source's own (top-down) coordinates,
    // through its transform; only the offset is used.
    Affine xf = ReadXform(r, 52);
    // Only the translation of the source transform moves the source rectangle; its scale and
    // rotation are ignored.
    sx += xf.E;
    sy += xf.F;
    if (blend)  // the blend function: operation, flags, constant alpha, alpha format
        dev.BlendBitmap(dib, x, y, w, h, sx, sy, sw, sh, (rop >> 24) == 1, int((rop >> 16) & 0xFF));
    else
        dev.DrawBitmap(dib, x, y, w, h, sx, sy, sw, sh, rop);
}

// Offsets: destination 24 and 28, source 32 to 44, bitmap offsets and sizes 48 to 60, usage 64,
// then rop 68 and destination size 72 and 76 for stretch.
void StretchDibRecord(Device& dev, const Rec& r, bool stretch)
{
    TDibPixels dib;
    if (stretch) {
        // bounds, xDest, yDest, xSrc, ySrc, cxSrc, cySrc, offBmi, cbBmi,
        // offBits, cbBits, usage, rop, cxDest, cyDest
        if (!r.Has(8, 72)) return;
        // Usage 1 means the colours are palette indices, which are not resolved here, so the
        // record draws nothing.
        if (r.U32(64) == 1) return;  // palette indices: no palette to index
        if (!RecordDib(dev, r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), dib)) return;
        // The source rectangle's y counts rows from the bottom; e.g. height 100, ySrc 10, cySrc 20
        // gives top row 70 in top-down coordinates.
        double sh = r.I32(44), sy = r.I32(36);
        // The source rectangle counts rows from the bottom of the image.
        double top = dib.Height - sy - sh;
        dev.DrawBitmap(dib, r.I32(24), r.I32(28), r.I32(72), r.I32(76), r.I32(32), top, r.I32(40), sh, r.U32(68));
    } else {
        // bounds, xDest, yDest, xSrc, ySrc, cxSrc, cySrc, offBmi, cbBmi,
        // offBits, cbBits, usage, start scan, scan count
        if (!r.Has(8, 68)) return;
        if (r.U32(64) == 1) return;
        if (!RecordDib(dev, r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), dib)) return;
        double w = r.I32(40), h = r.I32(44), sy = r.I32(36);
        double top = dib.Height - sy - h;
        // The bitmap is drawn unscaled with the source size as the destination size, using
        // SRCCOPY.
        dev.DrawBitmap(dib, r.I32(24), r.I32(28), w, h, r.I32(32), top, w, h, 0x00CC0020);
    }
}

// A record's handler: the device, the record and its type.
using Handler = void (*)(Device&, const Rec&, uint32_t);

// ------------------------------------------------------- state and mapping

void SetWindowExt(Device& dev, const Rec& r, uint32_t)
{
    State& s = dev.S;
    // Extents change only in the two scalable mapping modes and zero extents are ignored; Changed
    // is called either way.
    if (r.I32(8) && r.I32(12) && s.Mapping >= mmIsotropic) s.WinExtX = r.I32(8), s.WinExtY = r.I32(12);
    dev.Changed();
}

void SetWindowOrg(Device& dev, const Rec& r, uint32_t)
{
    // Origins apply in every mapping mode.
    dev.S.WinOrgX = r.I32(8), dev.S.WinOrgY = r.I32(12);
    dev.Changed();
}

void SetViewportExt(Device& dev, const Rec& r, uint32_t)
{
    State& s = dev.S;
    if (r.I32(8) && r.I32(12) && s.Mapping >= mmIsotropic) s.VpExtX = r.I32(8), s.VpExtY = r.I32(12);
    dev.Changed();
}

void SetViewportOrg(Device& dev, const Rec& r, uint32_t)
{
    dev.S.VpOrgX = r.I32(8), dev.S.VpOrgY = r.I32(12);
    dev.Changed();
}

// Record types shared by one handler, which picks the extent from the type.
constexpr uint32_t kScaleViewportExt = 31, kScaleWindowExt = 32;

// Multiplies the chosen extent pair by numerator over denominator; e.g. a window extent of 1000
// with 1/2 becomes 500.
void ScaleExtent(Device& dev, const Rec& r, uint32_t type)
{
    State& s = dev.S;
    int32_t xn = r.I32(8), xd = r.I32(12), yn = r.I32(16), yd = r.I32(20);
    // Any zero term, or a fixed mapping mode, leaves both extents as they are.
    if (!xd || !yd || !xn || !yn || s.Mapping < mmIsotropic) return;
    double& ex = type == kScaleViewportExt ? s.VpExtX : s.WinExtX;
    double& ey = type == kScaleViewportExt ? s.VpExtY : s.WinExtY;
    ex = ex * xn / xd;
    ey = ey * yn / yd;
    dev.Changed();
}

void SetMapMode(Device& dev, const Rec& r, uint32_t)
{
    dev.SetMapMode(r.I32(8));
}
void SetBkMode(Device& dev, const Rec& r, uint32_t)
{
    dev.S.BkMode = r.I32(8);
}
void SetPolyFillMode(Device& dev, const Rec& r, uint32_t)
{
    dev.S.PolyFill = r.I32(8);
}
void SetRop2(Device& dev, const Rec& r, uint32_t)
{
    dev.S.Rop2 = r.I32(8);
}
void SetTextAlign(Device& dev, const Rec& r, uint32_t)
{
    dev.S.TextAlign = r.U32(8);
}
void SetTextColor(Device& dev, const Rec& r, uint32_t)
{
    // MakeColour drops the high byte, so palette-relative colours are read as plain RGB.
    dev.S.TextColor = MakeColour(r.U32(8));
}
void SetBkColor(Device& dev, const Rec& r, uint32_t)
{
    dev.S.BkColor = MakeColour(r.U32(8));
}
void SetArcDirection(Device& dev, const Rec& r, uint32_t)
{
    // Value 2 selects clockwise arcs; any other value gives counter-clockwise.
    dev.S.ClockwiseArcs = r.I32(8) == 2;
}

void MoveTo(Device& dev, const Rec& r, uint32_t)
{
    // Unlike the shape builders' MoveTo, the record starts a new figure inside an open path.
    dev.MoveRecord(r.Pt32(8));
}

void ExcludeClipRect(Device& dev, const Rec& r, uint32_t)
{
    dev.ExcludeClipRect(r.Pt32(8), r.Pt32(16));
}
void IntersectClipRect(Device& dev, const Rec& r, uint32_t)
{
    dev.IntersectClipRect(r.Pt32(8), r.Pt32(16));
}

void SaveDC(Device& dev, const Rec&, uint32_t)
{
    dev.Save();
}
void RestoreDC(Device& dev, const Rec& r, uint32_t)
{
    dev.Restore(r.I32(8));
}

void SetWorldTransform(Device& dev, const Rec& r, uint32_t)
{
    // A record too short for the six floats leaves the transform alone, but the mapping is still
    // marked changed.
    if (r.Has(8, 24)) dev.S.World = ReadXform(r, 8);
    dev.Changed();
}

void ModifyWorldTransform(Device& dev, const Rec& r, uint32_t)
{
    // Needs the 24-byte transform and the mode word at 32.
    if (!r.Has(8, 28)) return;
    State& s = dev.S;
    Affine x = ReadXform(r, 8);
    // Mode 1 resets to identity, 2 applies the record's transform before the current one, 3 after
    // it, and 4 replaces it.
    switch (r.U32(32)) {
    case 1: s.World = Affine {}; break;
    case 2: s.World = x.Then(s.World); break;
    case 3: s.World = s.World.Then(x); break;
    case 4: s.World = x; break;
    // Unknown modes leave the transform unchanged.
    default: break;
    }
    dev.Changed();
}

// ----------------------------------------------------------------- objects

void SelectObject(Device& dev, const Rec& r, uint32_t)
{
    uint32_t ih = r.U32(8);
    // The high bit marks a stock object; the index is passed with that bit still set, alongside
    // the flag.
    dev.SelectObject(ih, ih & 0x80000000);
}

void CreatePen(Device& dev, const Rec& r, uint32_t)
{
    // ih, style, width (x), colour
    if (r.Has(8, 20)) dev.CreateObject(r.U32(8), PenObject(r.U32(12), r.I32(16), MakeColour(r.U32(24)), false));
}

void ExtCreatePen(Device& dev, const Rec& r, uint32_t)
{
    // ih, offBmi, cbBmi, offBits, cbBits, style, width, brush style, colour
    if (!r.Has(8, 32)) return;
    uint32_t style = r.U32(28);
    // PS_GEOMETRIC in the pen type bits; cosmetic pens get width 0, which the pen treats as one
    // device pixel.
    bool geometric = (style & 0xF0000) == 0x10000;
    // The check covers bytes only through offset 39, so a colour missing from the record reads as
    // 0.
    Object o = PenObject(style, geometric ? double(r.U32(32)) : 0.0, MakeColour(r.U32(40)), geometric);
    // A hollow brush style replaces the low four style bits with psNull, so the pen draws nothing;
    // e.g. 0x10001 becomes 0x10005.
    if (r.U32(36) == 1) o.P.Style = (o.P.Style & ~0xFu) | psNull;  // hollow brush
    dev.CreateObject(r.U32(8), std::move(o));
}

void CreateBrush(Device& dev, const Rec& r, uint32_t)
{
    // ih, style, colour, hatch
    if (!r.Has(8, 16)) return;
    Object o;
    o.Kind = okBrush;
    o.B.Style = r.U32(12);
    o.B.Color = MakeColour(r.U32(16));
    o.B.Hatch = r.U32(20);
    // Pattern styles, and anything above hatched, become solid with the record's colour.
    if (o.B.Style > bsHatched) o.B.Style = bsSolid;
    dev.CreateObject(r.U32(8), std::move(o));
}

void CreateDibBrush(Device& dev, const Rec& r, uint32_t)
{
    // The check covers the handle through cbBits, the last field read.
    if (r.Has(8, 24)) CreateBrushFromDib(dev, r, r.U32(8));
}

void CreateFont(Device& dev, const Rec& r, uint32_t)
{
    FontObject(dev, r, r.U32(8));
}

void CreatePalette(Device& dev, const Rec& r, uint32_t)
{
    // A palette takes its slot.
    Object o;
    o.Kind = okPalette;
    dev.CreateObject(r.U32(8), std::move(o));
}

void DeleteObject(Device& dev, const Rec& r, uint32_t)
{
    dev.DeleteObject(r.U32(8));
}

// ------------------------------------------------------------------ shapes

template <bool wide, int kind> void Poly(Device& dev, const Rec& r, uint32_t)
{
    PolyRecord(dev, r, wide, kind);
}

template <bool wide, bool polygon> void PolyPoly(Device& dev, const Rec& r, uint32_t)
{
    PolyPolyRecord(dev, r, wide, polygon);
}

template <bool wide> void PolyDraw(Device& dev, const Rec& r, uint32_t)
{
    PolyDrawRecord(dev, r, wide);
}

void AngleArc(Device& dev, const Rec& r, uint32_t)
{
    // centre, radius, start, sweep (degrees)
    State& s = dev.S;
    Point c = r.Pt32(8);
    double rad = r.U32(16), a0 = r.F32(20), sweep = r.F32(24);
    const double k = 3.14159265358979323846 / 180;
    dev.Begin();
    dev.StartAt(s.Cur);
    dev.ArcFigure({c.X - rad, c.Y - rad}, {c.X + rad, c.Y + rad}, a0 * k, sweep * k, true);
    double t = (a0 + sweep) * k;
    s.Cur = {c.X + rad * std::cos(t), c.Y - rad * std::sin(t)};
    dev.Finish(false, true);
}

void Ellipse(Device& dev, const Rec& r, uint32_t)
{
    dev.Begin();
    dev.EllipseFigure(r.Pt32(8), r.Pt32(16));
    dev.Finish(true, true);
}

void Rectangle(Device& dev, const Rec& r, uint32_t)
{
    dev.Begin();
    dev.RectFigure(r.Pt32(8), r.Pt32(16));
    dev.Finish(true, true);
}

void RoundRect(Device& dev, const Rec& r, uint32_t)
{
    dev.Begin();
    dev.RoundRectFigure(r.Pt32(8), r.Pt32(16), r.I32(24), r.I32(28));
    dev.Finish(true, true);
}

constexpr uint32_t kArc = 45, kChord = 46, kPie = 47, kArcTo = 55;

void ArcChordPie(Device& dev, const Rec& r, uint32_t type)
{
    State& s = dev.S;
    Point a = r.Pt32(8), b = r.Pt32(16), ps = r.Pt32(24), pe = r.Pt32(32);
    double t0, dt;
    dev.ArcAngles(a, b, ps, pe, t0, dt);
    dev.Begin();
    if (type == kArcTo) dev.StartAt(s.Cur);
    dev.ArcFigure(a, b, t0, dt, type == kArcTo);
    if (type == kPie) dev.LineTo({(a.X + b.X) / 2, (a.Y + b.Y) / 2});
    if (type == kChord || type == kPie) dev.CloseFigure();
    if (type == kArcTo) s.Cur = dev.ArcPoint(a, b, t0 + dt);
    dev.Finish(type == kChord || type == kPie, true);
}

void LineTo(Device& dev, const Rec& r, uint32_t)
{
    State& s = dev.S;
    dev.Begin();
    dev.StartAt(s.Cur);
    dev.LineTo(r.Pt32(8));
    s.Cur = r.Pt32(8);
    dev.Finish(false, true);
}

void SetPixel(Device& dev, const Rec& r, uint32_t)
{
    dev.SetPixel(r.Pt32(8), MakeColour(r.U32(16)));
}

// ------------------------------------------------------------------- paths

void BeginPath(Device& dev, const Rec&, uint32_t)
{
    dev.BeginPath();
}
void EndPath(Device& dev, const Rec&, uint32_t)
{
    dev.EndPath();
}

void CloseFigure(Device& dev, const Rec&, uint32_t)
{
    // Acts on Open whether or not a path is being built, and never adds two Close ops in a row.
    if (!dev.Open.empty() && dev.Open.back().K != PathOp::Close) dev.Open.push_back({PathOp::Close, {}});
}

template <bool fill, bool stroke> void FillPath(Device& dev, const Rec&, uint32_t)
{
    dev.FillPath(fill, stroke);
}

void SelectClipPath(Device& dev, const Rec& r, uint32_t)
{
    dev.SelectClipPath(r.I32(8));
}

void AbortPath(Device& dev, const Rec&, uint32_t)
{
    // Discards the path being built along with any ended path.
    dev.InPath = false;
    dev.Open.clear();
}

// ----------------------------------------------------------------- regions

void SelectClipRegion(Device& dev, const Rec& r, uint32_t)
{
    // size, mode, region data (device units)
    uint32_t cb = r.U32(8);
    // With no region data only mode 5 (copy) does anything: it clears all clipping.
    int mode = r.I32(12);
    if (cb == 0) {
        if (mode == 5) dev.ResetClip();
        return;
    }
    std::vector<Point> rects;
    // Region rectangles are in device units; data that does not fit leaves the clipping unchanged.
    if (RegionRects(r, 16, cb, rects)) dev.SelectClipRects(rects, mode, true);
}

constexpr uint32_t kFillRegion = 71;

// Offsets: bounds 8 to 24, data size 24, then for fill the brush handle at 28 and data at 32, for
// paint the data at 28.
void FillOrPaintRegion(Device& dev, const Rec& r, uint32_t type)
{
    // Fill: bounds, size, brush, data. Paint: bounds, size, data.
    State& s = dev.S;
    uint32_t cb = r.U32(24);
    std::vector<Point> rects;
    if (!RegionRects(r, type == kFillRegion ? 32 : 28, cb, rects)) return;
    // The brush chosen for the fill is temporary; the current brush is put back after the fill.
    Brush keep = s.CurBrush;
    if (type == kFillRegion) {
        uint32_t ih = r.U32(28);
        if (ih & 0x80000000)
            dev.SelectStock(ih & 0x7FFFFFFF);
        else if (ih < dev.Objects.size() && dev.Objects[ih].Kind == okBrush)
            s.CurBrush = dev.Objects[ih].B;
    }
    Pen pen = s.CurPen;
    dev.Begin();
    // Each rectangle becomes a separate figure of one shape, filled together.
    for (size_t i = 0; i + 1 < rects.size(); i += 2) dev.RectFigure(rects[i], rects[i + 1]);
    // The null pen keeps any outline off, and the saved pen is restored right after.
    s.CurPen.Style = psNull;
    dev.Finish(true, false);
    s.CurPen = pen;
    s.CurBrush = keep;
}

// ------------------------------------------------------- bitmaps and text

template <bool stretch, bool blend> void Blt(Device& dev, const Rec& r, uint32_t)
{
    BltRecord(dev, r, stretch, blend);
}

template <bool stretch> void StretchDib(Device& dev, const Rec& r, uint32_t)
{
    StretchDibRecord(dev, r, stretch);
}

template <bool wide> void ExtTextOut(Device& dev, const Rec& r, uint32_t)
{
    TextRecord(dev, r, wide);
}

// ------------------------------------------------------------------- table

struct Row {
    uint32_t Type = 0;
    Handler Play = nullptr;
};

// The records played, by type. Records not listed (the header among them)
// are skipped.
constexpr Row kRows[] = {
    {2, Poly<true, 2>},  // poly-Bézier
    {3, Poly<true, 1>},  // polygon
    {4, Poly<true, 0>},  // polyline
    {5, Poly<true, 4>},  // poly-Bézier to
    {6, Poly<true, 3>},  // polyline to
    {85, Poly<false, 2>},
    {86, Poly<false, 1>},
    {87, Poly<false, 0>},
    {88, Poly<false, 4>},
    {89, Poly<false, 3>},
    {7, PolyPoly<true, false>},  // poly-polyline
    {8, PolyPoly<true, true>},  // poly-polygon
    {90, PolyPoly<false, false>},
    {91, PolyPoly<false, true>},
    {56, PolyDraw<true>},
    {92, PolyDraw<false>},
    {9, SetWindowExt},
    {10, SetWindowOrg},
    {11, SetViewportExt},
    {12, SetViewportOrg},
    {kScaleViewportExt, ScaleExtent},
    {kScaleWindowExt, ScaleExtent},
    {17, SetMapMode},
    {18, SetBkMode},
    {19, SetPolyFillMode},
    {20, SetRop2},
    {22, SetTextAlign},
    {24, SetTextColor},
    {25, SetBkColor},
    {27, MoveTo},
    {29, ExcludeClipRect},
    {30, IntersectClipRect},
    {33, SaveDC},
    {34, RestoreDC},
    {35, SetWorldTransform},
    {36, ModifyWorldTransform},
    {37, SelectObject},
    {38, CreatePen},
    {95, ExtCreatePen},
    {39, CreateBrush},
    {93, CreateDibBrush},  // mono
    {94, CreateDibBrush},
    {82, CreateFont},
    {49, CreatePalette},
    {40, DeleteObject},
    {41, AngleArc},
    {42, Ellipse},
    {43, Rectangle},
    {44, RoundRect},
    {kArc, ArcChordPie},
    {kChord, ArcChordPie},
    {kPie, ArcChordPie},
    {kArcTo, ArcChordPie},
    {54, LineTo},
    {57, SetArcDirection},
    {59, BeginPath},
    {60, EndPath},
    {61, CloseFigure},
    {62, FillPath<true, false>},  // fill
    {63, FillPath<true, true>},  // stroke and fill
    {64, FillPath<false, true>},  // stroke
    {67, SelectClipPath},
    {68, AbortPath},
    {15, SetPixel},
    {75, SelectClipRegion},
    {kFillRegion, FillOrPaintRegion},
    {74, FillOrPaintRegion},  // paint
    {76, Blt<false, false>},  // bit blt
    {77, Blt<true, false>},  // stretch blt
    {114, Blt<true, true>},  // alpha blend
    {80, StretchDib<false>},  // set DIB bits to device
    {81, StretchDib<true>},
    {83, ExtTextOut<false>},
    {84, ExtTextOut<true>},
};

// Record types are small numbers: the table is indexed by them.
constexpr size_t kTypes = 128;
// A throw reached while building the constexpr table makes compilation fail, so a type of 128 or
// more, or one listed twice, stops the build.
constexpr std::array<Handler, kTypes> MakeTable()
{
    std::array<Handler, kTypes> t {};
    for (const Row& r : kRows) {
        if (r.Type >= kTypes || t[r.Type]) throw "record type outside the table or listed twice";
        t[r.Type] = r.Play;
    }
    return t;
}
constexpr std::array<Handler, kTypes> kTable = MakeTable();

// The end-of-file record type, which ends playback.
constexpr uint32_t kEndOfFile = 14;

}  // namespace

// Walks records laid end to end, each beginning with a 32-bit type and a 32-bit byte size that
// includes those 8 bytes.
void PlayEmfRecords(Device& dev, const uint8_t* data, size_t size)
{
    size_t pos = 0;
    // Stops once fewer than 8 bytes remain or the device has failed.
    while (pos + 8 <= size && dev.Ok()) {
        uint32_t type = LoadU32LE(data + pos), len = LoadU32LE(data + pos + 4);
        // A size under 8 would stop pos from advancing, and one past the data would read beyond
        // it; either ends playback; pos + 8 <= size keeps size - pos from wrapping.
        if (len < 8 || len > size - pos) break;
        Rec r {data + pos, len};
        // pos moves past the record before its handler runs, so handlers see only their own bytes.
        pos += len;
        if (type == kEndOfFile) return;
        // Unlisted types, the header's among them, are skipped.
        if (type < kTypes && kTable[type]) kTable[type](dev, r, type);
    }
}

}  // namespace mf

// Returns the bytes of a packed DIB's header, colour table and any bitfield masks, or 0 when they
// do not fit in size.
size_t PackedDibInfoSize(const uint8_t* p, size_t size)
{
    if (size < 4) return 0;
    uint32_t hs = LoadU32LE(p);
    uint64_t n;
    // A 12-byte core header: bit count at 10 and 3-byte entries, so 8 bits gives 12 + 256 * 3 =
    // 780.
    if (hs == 12) {
        if (size < 12) return 0;
        uint16_t bits = LoadU16LE(p + 10);
        n = 12 + (bits <= 8 ? (uint64_t(1) << bits) * 3 : 0);
    } else {
        // Longer headers must be at least 40 bytes and lie inside the data.
        if (hs < 40 || hs > size) return 0;
        uint16_t bits = LoadU16LE(p + 14);
        uint32_t compression = LoadU32LE(p + 16), used = LoadU32LE(p + 32);
        // The used-colour count wins; otherwise 2^bits entries for 8 bits or fewer, none above;
        // the shift is guarded, so large bit counts never overflow.
        uint64_t colours = used ? used : bits <= 8 ? (uint64_t(1) << bits) : 0;
        n = hs + colours * 4;
        // Only the 40-byte header is followed by separate masks: 12 bytes for compression 3, 16
        // for 6; e.g. 32 bits, compression 3, no used count gives 52.
        if (hs == 40 && (compression == 3 || compression == 6)) n += compression == 3 ? 12 : 16;
    }
    return n <= size ? size_t(n) : 0;
}

void PlayEnhancedMetafile(const uint8_t* data, size_t size, const TPlayTarget& target, const TDibDecoder& dib)
{
    using namespace mf;
    // 88 bytes is the shortest header read below; an empty or zero-sized target draws nothing.
    if (!data || size < 88 || !target.Pixels || target.Width <= 0 || target.Height <= 0) return;
    // The header's own size field, at offset 4, bounds every header read, clamped to the data.
    Rec h {data, std::min<size_t>(size, LoadU32LE(data + 4))};
    if (h.N < 88) return;
    // Frame (0.01 mm) → reference-device pixels → the target rectangle.
    int32_t devX = h.I32(72), devY = h.I32(76), mmX = h.I32(80), mmY = h.I32(84);
    // A non-positive device size in pixels or millimetres falls back to the kRef constants for all
    // four values.
    if (devX <= 0 || devY <= 0 || mmX <= 0 || mmY <= 0) {
        devX = kRefPixelsX, devY = kRefPixelsY, mmX = kRefMillimetresX, mmY = kRefMillimetresY;
    }
    // Reference-device pixels per millimetre on each axis.
    double pxX = double(devX) / mmX, pxY = double(devY) / mmY;
    // The size in micrometres, where the header has it, is the exact one.
    if (h.N >= 108 && h.I32(100) > 0 && h.I32(104) > 0) {
        // Micrometres give more precision; e.g. 1920 pixels over 508000 micrometres is about 3.78
        // pixels per millimetre.
        pxX = devX * 1000.0 / h.I32(100);
        pxY = devY * 1000.0 / h.I32(104);
    }
    // The frame is in hundredths of a millimetre; e.g. 2540 at 96 pixels per inch becomes 25.4 mm,
    // then 96 pixels.
    double fx0 = h.I32(24) / 100.0 * pxX, fy0 = h.I32(28) / 100.0 * pxY;
    double fx1 = h.I32(32) / 100.0 * pxX, fy1 = h.I32(36) / 100.0 * pxY;
    // A zero-width or zero-height frame draws nothing, which also keeps the divisions below from
    // dividing by zero.
    if (fx1 == fx0 || fy1 == fy0) return;
    // Scale from frame pixels to target pixels on each axis.
    double kx = (target.Right - target.Left) / (fx1 - fx0), ky = (target.Bottom - target.Top) / (fy1 - fy0);
    Device dev(target, dib);
    if (!dev.Ok()) return;
    dev.RefPxPerMmX = pxX;
    dev.RefPxPerMmY = pxY;
    // Maps the frame's corner fx0, fy0 to the target's left and top; e.g. frame 96 to 192 onto
    // target 0 to 200 gives kx about 2.083 and E = -200.
    dev.DeviceToTarget = Affine {kx, 0, 0, ky, target.Left - fx0 * kx, target.Top - fy0 * ky};
    // The header's handle count sizes the object table, which keeps at least one slot even when
    // the count is zero.
    uint32_t handles = h.U16(56);
    dev.Objects.resize(std::max<uint32_t>(handles, 1));
    // Playback starts at the header record itself, which the table skips.
    PlayEmfRecords(dev, data, size);
}
