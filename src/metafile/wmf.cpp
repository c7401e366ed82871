// Windows metafile records, played through the same device context as the
// enhanced ones.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "base/byteorder.h"
#include "metafile/device.h"
#include "metafile/player.h"

namespace mf {
namespace {

// One record's parameter words (after the size and function fields). Reads
// outside give 0; handlers check counts against Words before arrays.
struct Params {
    const uint8_t* P;
    size_t Words;
    size_t Bytes() const { return Words * 2; }
    int16_t I(size_t w) const { return w < Words ? int16_t(LoadU16LE(P + w * 2)) : 0; }
    uint16_t U(size_t w) const { return w < Words ? LoadU16LE(P + w * 2) : 0; }
    uint32_t U32(size_t w) const { return uint32_t(U(w)) | uint32_t(U(w + 1)) << 16; }
    Point Pt(size_t w) const { return {double(I(w)), double(I(w + 1))}; }  // x, y
    Point PtYX(size_t w) const { return {double(I(w + 1)), double(I(w))}; }  // y, x
};

// The device and the metafile's object table, whose slots the records fill
// in order.
class Player {
public:
    Player(Device& dev, size_t objects) : Dev(dev), S(dev.S), used_(objects, false)
    {
        for (size_t i = 0; i < objects; ++i) free_.insert(free_.end(), i);
        dev.Objects.assign(objects, Object {});
    }

    Device& Dev;
    State& S;

    // A new object takes the lowest free slot of the table. The free slots
    // are kept in order, so a file that fills the table and keeps creating
    // and deleting does not rescan it on every record.
    void Create(Object o)
    {
        if (free_.empty()) return;
        const size_t i = *free_.begin();
        free_.erase(free_.begin());
        used_[i] = true;
        Dev.CreateObject(i, std::move(o));
    }
    bool Used(size_t i) const { return i < used_.size() && used_[i]; }
    void Delete(size_t i)
    {
        if (i >= used_.size()) return;
        used_[i] = false;
        free_.insert(i);
        Dev.DeleteObject(i);
    }

private:
    std::vector<bool> used_;
    std::set<size_t> free_;
};

// A record's handler: the player, the parameters and the record's function.
using Handler = void (*)(Player&, const Params&, uint16_t);

bool PackedDib(const Device& dev, const Params& a, size_t word, TDibPixels& out)
{
    if (!dev.Dib || word >= a.Words) return false;
    const uint8_t* p = a.P + word * 2;
    size_t n = a.Bytes() - word * 2;
    size_t info = PackedDibInfoSize(p, n);
    if (!info) return false;
    return dev.Dib(p, info, p + info, n - info, out);
}

std::vector<uint32_t> Chars(const uint8_t* p, size_t n)
{
    return Ansi8Chars(p, n);
}

// ------------------------------------------------------- state and mapping

void SetBkColor(Player& p, const Params& a, uint16_t)
{
    p.S.BkColor = MakeColour(a.U32(0));
}
void SetBkMode(Player& p, const Params& a, uint16_t)
{
    p.S.BkMode = a.I(0);
}
void SetRop2(Player& p, const Params& a, uint16_t)
{
    p.S.Rop2 = a.I(0);
}
void SetPolyFillMode(Player& p, const Params& a, uint16_t)
{
    p.S.PolyFill = a.I(0);
}
void SetTextColor(Player& p, const Params& a, uint16_t)
{
    p.S.TextColor = MakeColour(a.U32(0));
}
void SetTextAlign(Player& p, const Params& a, uint16_t)
{
    p.S.TextAlign = a.U(0);
}

void SetWindowOrg(Player& p, const Params& a, uint16_t)
{
    p.S.WinOrgX = a.I(1), p.S.WinOrgY = a.I(0);
    p.Dev.Changed();
}

void SetWindowExt(Player& p, const Params& a, uint16_t)
{
    if (a.I(0) && a.I(1)) p.S.WinExtX = a.I(1), p.S.WinExtY = a.I(0);
    p.Dev.Changed();
}

void OffsetWindowOrg(Player& p, const Params& a, uint16_t)
{
    p.S.WinOrgX += a.I(1), p.S.WinOrgY += a.I(0);
    p.Dev.Changed();
}

void ScaleWindowExt(Player& p, const Params& a, uint16_t)
{
    // yDenom, yNum, xDenom, xNum
    int yd = a.I(0), yn = a.I(1), xd = a.I(2), xn = a.I(3);
    if (!yd || !yn || !xd || !xn) return;
    p.S.WinExtX = p.S.WinExtX * xn / xd;
    p.S.WinExtY = p.S.WinExtY * yn / yd;
    p.Dev.Changed();
}

// The viewport and the mapping mode belong to the picture's frame (the
// window is mapped onto it): the records that set them are not played.

void SaveDC(Player& p, const Params&, uint16_t)
{
    p.Dev.Save();
}
void RestoreDC(Player& p, const Params& a, uint16_t)
{
    p.Dev.Restore(a.I(0));
}

void ExcludeClipRect(Player& p, const Params& a, uint16_t)
{
    p.Dev.ExcludeClipRect(a.PtYX(2), a.PtYX(0));
}
void IntersectClipRect(Player& p, const Params& a, uint16_t)
{
    p.Dev.IntersectClipRect(a.PtYX(2), a.PtYX(0));
}

// ------------------------------------------------------------------ shapes

void LineTo(Player& p, const Params& a, uint16_t)
{
    Device& dev = p.Dev;
    dev.Begin();
    dev.StartAt(p.S.Cur);
    dev.LineTo(a.PtYX(0));
    p.S.Cur = a.PtYX(0);
    dev.Finish(false, true);
}

void MoveTo(Player& p, const Params& a, uint16_t)
{
    p.S.Cur = a.PtYX(0);
}

void Ellipse(Player& p, const Params& a, uint16_t)
{
    p.Dev.Begin();
    p.Dev.EllipseFigure(a.PtYX(2), a.PtYX(0));
    p.Dev.Finish(true, true);
}

void Rectangle(Player& p, const Params& a, uint16_t)
{
    p.Dev.Begin();
    p.Dev.RectFigure(a.PtYX(2), a.PtYX(0));
    p.Dev.Finish(true, true);
}

void RoundRect(Player& p, const Params& a, uint16_t)
{
    p.Dev.Begin();
    p.Dev.RoundRectFigure(a.PtYX(4), a.PtYX(2), a.I(1), a.I(0));
    p.Dev.Finish(true, true);
}

constexpr uint16_t kArc = 0x0817, kPie = 0x081A, kChord = 0x0830;

void ArcPieChord(Player& p, const Params& a, uint16_t fn)
{
    // yEnd, xEnd, yStart, xStart, bottom, right, top, left
    Device& dev = p.Dev;
    Point pe = a.PtYX(0), ps = a.PtYX(2), b = a.PtYX(4), t = a.PtYX(6);
    double t0, dt;
    dev.ArcAngles(t, b, ps, pe, t0, dt);
    dev.Begin();
    dev.ArcFigure(t, b, t0, dt, false);
    if (fn == kPie) dev.LineTo({(t.X + b.X) / 2, (t.Y + b.Y) / 2});
    if (fn != kArc) dev.CloseFigure();
    dev.Finish(fn != kArc, true);
}

void PatBlt(Player& p, const Params& a, uint16_t)
{
    // rop, height, width, y, x
    p.Dev.PatBlt(a.PtYX(4), {double(a.I(5)) + a.I(3), double(a.I(4)) + a.I(2)}, a.U32(0));
}

void SetPixel(Player& p, const Params& a, uint16_t)
{
    p.Dev.SetPixel(a.PtYX(2), MakeColour(a.U32(0)));
}

constexpr uint16_t kPolygon = 0x0324, kPolyline = 0x0325;

void PolygonOrPolyline(Player& p, const Params& a, uint16_t fn)
{
    Device& dev = p.Dev;
    size_t n = size_t(std::max<int>(a.I(0), 0));
    if (n * 2 + 1 > a.Words || n == 0) return;
    dev.Begin();
    dev.MoveTo(a.Pt(1));
    for (size_t i = 1; i < n; ++i) dev.LineTo(a.Pt(1 + i * 2));
    if (fn == kPolygon) dev.CloseFigure();
    dev.Finish(fn == kPolygon, true);
}

void PolyPolygon(Player& p, const Params& a, uint16_t)
{
    // count, counts, points
    Device& dev = p.Dev;
    size_t polys = a.U(0);
    if (polys + 1 > a.Words) return;
    size_t at = 1 + polys;
    dev.Begin();
    for (size_t k = 0; k < polys; ++k) {
        size_t c = a.U(1 + k);
        if (at + c * 2 > a.Words) break;
        for (size_t i = 0; i < c; ++i) {
            if (i == 0)
                dev.MoveTo(a.Pt(at));
            else
                dev.LineTo(a.Pt(at + i * 2));
        }
        if (c) dev.CloseFigure();
        at += c * 2;
    }
    dev.Finish(true, true);
}

// -------------------------------------------------------------------- text

void TextOut(Player& p, const Params& a, uint16_t)
{
    // count, string (padded), y, x
    size_t n = size_t(std::max<int>(a.I(0), 0));
    size_t sw = (n + 1) / 2;
    if (1 + sw + 2 > a.Words) return;
    Point ref = a.PtYX(1 + sw);
    if (p.S.TextAlign & 1) ref = p.S.Cur;
    p.Dev.Text(ref, Chars(a.P + 2, n), {}, 0, nullptr);
}

void ExtTextOut(Player& p, const Params& a, uint16_t)
{
    // y, x, count, options, [rect], string, [dx]
    if (a.Words < 4) return;
    Point ref = a.PtYX(0);
    size_t n = size_t(std::max<int>(a.I(2), 0));
    uint16_t options = a.U(3);
    size_t at = 4;
    Point rect[2];
    bool hasRect = options & 0x6;
    if (hasRect) {
        if (a.Words < 8) return;
        rect[0] = a.Pt(4), rect[1] = a.Pt(6);
        at = 8;
    }
    size_t sw = (n + 1) / 2;
    if (at + sw > a.Words) return;
    std::vector<uint32_t> chars = Chars(a.P + at * 2, n);
    std::vector<double> dx;
    if (at + sw + n <= a.Words)
        for (size_t i = 0; i < n; ++i) dx.push_back(a.I(at + sw + i));
    if (p.S.TextAlign & 1) ref = p.S.Cur;
    p.Dev.Text(ref, chars, dx, options, hasRect ? rect : nullptr);
}

// ----------------------------------------------------------------- objects

void SelectObject(Player& p, const Params& a, uint16_t)
{
    uint16_t i = a.U(0);
    if (p.Used(i)) p.Dev.SelectObject(i, false);
}

void DeleteObject(Player& p, const Params& a, uint16_t)
{
    p.Delete(a.U(0));
}

void CreatePen(Player& p, const Params& a, uint16_t)
{
    // style, width (x, y), colour
    Object o;
    o.Kind = okPen;
    o.P = Pen {a.U(0), double(a.I(1)), false, MakeColour(a.U32(3))};
    p.Create(std::move(o));
}

void CreateBrush(Player& p, const Params& a, uint16_t)
{
    // style, colour, hatch
    Object o;
    o.Kind = okBrush;
    o.B.Style = a.U(0);
    o.B.Color = MakeColour(a.U32(1));
    o.B.Hatch = a.U(3);
    if (o.B.Style > bsHatched) o.B.Style = bsSolid;
    p.Create(std::move(o));
}

void CreateDibPatternBrush(Player& p, const Params& a, uint16_t)
{
    // style, usage, DIB
    Object o;
    o.Kind = okBrush;
    o.B.Style = bsPattern;
    o.B.Color = 0x808080;
    if (a.Words > 2) {
        const uint8_t* d = a.P + 4;
        size_t n = a.Bytes() - 4, info = PackedDibInfoSize(d, n);
        if (info && a.U(1) == 0) o.B.Pattern = p.Dev.DecodePattern(d, info, d + info, n - info);
    }
    p.Create(std::move(o));
}

void CreateFont(Player& p, const Params& a, uint16_t)
{
    // height, width, escapement, orientation, weight, flags, face
    Object o;
    o.Kind = okFont;
    o.F.Height = a.I(0);
    o.F.Escapement = a.I(2);
    o.F.Weight = a.I(4);
    if (a.Words >= 9) {
        const uint8_t* b = a.P + 10;
        o.F.Italic = b[0] != 0;
        o.F.Underline = b[1] != 0;
        o.F.StrikeOut = b[2] != 0;
        size_t max = std::min<size_t>(32, a.Bytes() - 18), len = 0;
        while (len < max && a.P[18 + len]) ++len;
        o.F.Face = Utf8(Chars(a.P + 18, len));
    }
    p.Create(std::move(o));
}

constexpr uint16_t kCreatePalette = 0x00F7, kCreatePatternBrush = 0x01F9;

void CreatePaletteOrPatternBrush(Player& p, const Params&, uint16_t fn)
{
    // A palette takes its slot; a pattern brush of a device-dependent bitmap
    // is a grey brush.
    Object o;
    o.Kind = fn == kCreatePalette ? okPalette : okBrush;
    o.B.Color = 0x808080;
    p.Create(std::move(o));
}

void CreateRegion(Player& p, const Params& a, uint16_t)
{
    // next, type, count (2 words), size, scan count, max scan, bounds (4), scans
    Object o;
    o.Kind = okRegion;
    if (a.Words >= 11) {
        size_t scans = a.U(5), at = 11;
        // Each scan: coordinate count, top, bottom, count/2 pairs, count again.
        for (size_t k = 0; k < scans && at + 3 <= a.Words; ++k) {
            size_t pairs = a.U(at) / 2;
            if (at + 3 + pairs * 2 + 1 > a.Words) break;
            double top = a.I(at + 1), bottom = a.I(at + 2);
            for (size_t i = 0; i < pairs; ++i) {
                o.RegionRects.push_back({double(a.I(at + 3 + i * 2)), top});
                o.RegionRects.push_back({double(a.I(at + 4 + i * 2)), bottom});
            }
            at += 3 + pairs * 2 + 1;
        }
    }
    p.Create(std::move(o));
}

void SelectClipRegion(Player& p, const Params& a, uint16_t)
{
    Device& dev = p.Dev;
    uint16_t i = a.U(0);
    if (p.Used(i) && dev.Objects[i].Kind == okRegion)
        dev.SelectClipRects(dev.Objects[i].RegionRects, 5, false);
    else
        dev.ResetClip();
}

// ----------------------------------------------------------------- bitmaps

void StretchDib(Player& p, const Params& a, uint16_t)
{
    // rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
    TDibPixels dib;
    if (a.Words < 11 || a.U(2) == 1 || !PackedDib(p.Dev, a, 11, dib)) return;
    double sh = a.I(3), sy = a.I(5);
    p.Dev.DrawBitmap(dib, a.I(10), a.I(9), a.I(8), a.I(7), a.I(6), dib.Height - sy - sh, a.I(4), sh, a.U32(0));
}

void DibStretchBlt(Player& p, const Params& a, uint16_t)
{
    // rop, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
    TDibPixels dib;
    if (a.Words == 11) {  // no bitmap (one more reserved word): a pattern fill
        p.Dev.PatBlt(a.PtYX(9), {double(a.I(10)) + a.I(8), double(a.I(9)) + a.I(7)}, a.U32(0));
        return;
    }
    if (a.Words < 10 || !PackedDib(p.Dev, a, 10, dib)) return;
    p.Dev.DrawBitmap(dib, a.I(9), a.I(8), a.I(7), a.I(6), a.I(5), a.I(4), a.I(3), a.I(2), a.U32(0));
}

void DibBitBlt(Player& p, const Params& a, uint16_t)
{
    // rop, ySrc, xSrc, height, width, yDst, xDst, DIB
    TDibPixels dib;
    if (a.Words == 9) {  // no bitmap (one more reserved word): a pattern fill
        p.Dev.PatBlt(a.PtYX(7), {double(a.I(8)) + a.I(6), double(a.I(7)) + a.I(5)}, a.U32(0));
        return;
    }
    if (a.Words < 8 || !PackedDib(p.Dev, a, 8, dib)) return;
    p.Dev.DrawBitmap(dib, a.I(7), a.I(6), a.I(5), a.I(4), a.I(3), a.I(2), a.I(5), a.I(4), a.U32(0));
}

void SetDibToDevice(Player& p, const Params& a, uint16_t)
{
    // usage, scans, start, yDib, xDib, h, w, yDst, xDst, DIB
    TDibPixels dib;
    if (a.Words < 9 || a.U(0) == 1 || !PackedDib(p.Dev, a, 9, dib)) return;
    double h = a.I(5), w = a.I(6), sy = a.I(3);
    p.Dev.DrawBitmap(dib, a.I(8), a.I(7), w, h, a.I(4), dib.Height - sy - h, w, h, 0x00CC0020);
}

// ------------------------------------------------------------------- table

struct Row {
    uint16_t Function = 0;
    Handler Play = nullptr;
};

// The records played, by function number. Records not listed are skipped.
constexpr Row kRows[] = {
    {0x0201, SetBkColor},
    {0x0102, SetBkMode},
    {0x0104, SetRop2},
    {0x0106, SetPolyFillMode},
    {0x0209, SetTextColor},
    {0x012E, SetTextAlign},
    {0x020B, SetWindowOrg},
    {0x020C, SetWindowExt},
    {0x020F, OffsetWindowOrg},
    {0x0410, ScaleWindowExt},
    {0x0213, LineTo},
    {0x0214, MoveTo},
    {0x0415, ExcludeClipRect},
    {0x0416, IntersectClipRect},
    {0x0418, Ellipse},
    {0x041B, Rectangle},
    {0x061C, RoundRect},
    {kArc, ArcPieChord},
    {kPie, ArcPieChord},
    {kChord, ArcPieChord},
    {0x061D, PatBlt},
    {0x001E, SaveDC},
    {0x0127, RestoreDC},
    {0x041F, SetPixel},
    {kPolygon, PolygonOrPolyline},
    {kPolyline, PolygonOrPolyline},
    {0x0538, PolyPolygon},
    {0x0521, TextOut},
    {0x0A32, ExtTextOut},
    {0x012D, SelectObject},
    {0x01F0, DeleteObject},
    {0x02FA, CreatePen},
    {0x02FC, CreateBrush},
    {0x0142, CreateDibPatternBrush},
    {0x02FB, CreateFont},
    {kCreatePalette, CreatePaletteOrPatternBrush},
    {kCreatePatternBrush, CreatePaletteOrPatternBrush},
    {0x06FF, CreateRegion},
    {0x012C, SelectClipRegion},
    {0x0F43, StretchDib},
    {0x0B41, DibStretchBlt},
    {0x0940, DibBitBlt},
    {0x0D33, SetDibToDevice},
};

// The low byte of a function number tells the records apart: one lookup by
// it, then the whole number is compared.
constexpr std::array<Row, 256> MakeTable()
{
    std::array<Row, 256> t {};
    for (const Row& r : kRows) {
        if (t[r.Function & 0xFF].Play) throw "two records share a low byte";
        t[r.Function & 0xFF] = r;
    }
    return t;
}
constexpr std::array<Row, 256> kTable = MakeTable();

constexpr uint16_t kEndOfFile = 0x0000;

}  // namespace

void PlayWmfRecords(Device& dev, const uint8_t* data, size_t size, size_t objects)
{
    Player player(dev, objects);
    size_t pos = 18;
    while (pos + 6 <= size && dev.Ok()) {
        uint64_t words = LoadU32LE(data + pos);
        uint16_t fn = LoadU16LE(data + pos + 4);
        if (words < 3 || words * 2 > size - pos) break;
        Params a {data + pos + 6, size_t(words - 3)};
        pos += size_t(words * 2);
        if (fn == kEndOfFile) return;
        const Row& row = kTable[fn & 0xFF];
        if (row.Play && row.Function == fn) row.Play(player, a, fn);
    }
}

}  // namespace mf

void PlayWindowsMetafile(const uint8_t* data, size_t size, int left, int top, int right, int bottom,
                         const TPlayTarget& target, const TDibDecoder& dib)
{
    using namespace mf;
    if (!data || size < 18 || !target.Pixels || target.Width <= 0 || target.Height <= 0) return;
    if (right == left || bottom == top) return;
    Device dev(target, dib);
    if (!dev.Ok()) return;
    // The window starts as the picture's bounds and is mapped onto the target
    // rectangle; the records may move and resize the window.
    State& s = dev.S;
    s.Mapping = mmAnisotropic;
    s.WinOrgX = left, s.WinOrgY = top;
    s.WinExtX = right - left, s.WinExtY = bottom - top;
    s.VpOrgX = target.Left, s.VpOrgY = target.Top;
    s.VpExtX = target.Right - target.Left, s.VpExtY = target.Bottom - target.Top;
    dev.Changed();
    PlayWmfRecords(dev, data, size, LoadU16LE(data + 10));
}
