// Windows metafile records, played through the same device context as the
// enhanced ones.
#include <algorithm>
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

}  // namespace

void PlayWmfRecords(Device& dev, const uint8_t* data, size_t size, size_t objects)
{
    std::vector<bool> used(objects, false);
    // A new object takes the lowest free slot of the table. The free slots
    // are kept in order, so a file that fills the table and keeps creating
    // and deleting does not rescan it on every record.
    std::set<size_t> free;
    for (size_t i = 0; i < objects; ++i) free.insert(free.end(), i);
    dev.Objects.assign(objects, Object {});
    auto create = [&](Object o) {
        if (free.empty()) return;
        const size_t i = *free.begin();
        free.erase(free.begin());
        used[i] = true;
        dev.CreateObject(i, std::move(o));
    };
    size_t pos = 18;
    while (pos + 6 <= size && dev.Ok()) {
        uint64_t words = LoadU32LE(data + pos);
        uint16_t fn = LoadU16LE(data + pos + 4);
        if (words < 3 || words * 2 > size - pos) break;
        Params a {data + pos + 6, size_t(words - 3)};
        pos += size_t(words * 2);
        State& s = dev.S;
        switch (fn) {
        case 0x0000: return;  // end of file
        case 0x0201: s.BkColor = MakeColour(a.U32(0)); break;
        case 0x0102: s.BkMode = a.I(0); break;
        case 0x0104: s.Rop2 = a.I(0); break;
        case 0x0106: s.PolyFill = a.I(0); break;
        case 0x0209: s.TextColor = MakeColour(a.U32(0)); break;
        case 0x012E: s.TextAlign = a.U(0); break;
        case 0x020B:
            s.WinOrgX = a.I(1), s.WinOrgY = a.I(0);
            dev.Changed();
            break;
        case 0x020C:
            if (a.I(0) && a.I(1)) s.WinExtX = a.I(1), s.WinExtY = a.I(0);
            dev.Changed();
            break;
        case 0x020F:  // offset window origin
            s.WinOrgX += a.I(1), s.WinOrgY += a.I(0);
            dev.Changed();
            break;
        case 0x0410: {  // scale window extent: yDenom, yNum, xDenom, xNum
            int yd = a.I(0), yn = a.I(1), xd = a.I(2), xn = a.I(3);
            if (!yd || !yn || !xd || !xn) break;
            s.WinExtX = s.WinExtX * xn / xd;
            s.WinExtY = s.WinExtY * yn / yd;
            dev.Changed();
            break;
        }
        // The viewport and the mapping mode belong to the picture's frame
        // (the window is mapped onto it): the records that set them are not
        // played.
        case 0x0213:
            dev.Begin();
            dev.StartAt(s.Cur);
            dev.LineTo(a.PtYX(0));
            s.Cur = a.PtYX(0);
            dev.Finish(false, true);
            break;
        case 0x0214: s.Cur = a.PtYX(0); break;
        case 0x0415: dev.ExcludeClipRect(a.PtYX(2), a.PtYX(0)); break;
        case 0x0416: dev.IntersectClipRect(a.PtYX(2), a.PtYX(0)); break;
        case 0x0418:
            dev.Begin();
            dev.EllipseFigure(a.PtYX(2), a.PtYX(0));
            dev.Finish(true, true);
            break;
        case 0x041B:
            dev.Begin();
            dev.RectFigure(a.PtYX(2), a.PtYX(0));
            dev.Finish(true, true);
            break;
        case 0x061C:
            dev.Begin();
            dev.RoundRectFigure(a.PtYX(4), a.PtYX(2), a.I(1), a.I(0));
            dev.Finish(true, true);
            break;
        case 0x0817:  // arc
        case 0x081A:  // pie
        case 0x0830: {  // chord: yEnd, xEnd, yStart, xStart, bottom, right, top, left
            Point pe = a.PtYX(0), ps = a.PtYX(2), b = a.PtYX(4), t = a.PtYX(6);
            double t0, dt;
            dev.ArcAngles(t, b, ps, pe, t0, dt);
            dev.Begin();
            dev.ArcFigure(t, b, t0, dt, false);
            if (fn == 0x081A) dev.LineTo({(t.X + b.X) / 2, (t.Y + b.Y) / 2});
            if (fn != 0x0817) dev.CloseFigure();
            dev.Finish(fn != 0x0817, true);
            break;
        }
        case 0x061D:  // pattern blt: rop, height, width, y, x
            dev.PatBlt(a.PtYX(4), {double(a.I(5)) + a.I(3), double(a.I(4)) + a.I(2)}, a.U32(0));
            break;
        case 0x001E: dev.Save(); break;
        case 0x0127: dev.Restore(a.I(0)); break;
        case 0x041F: dev.SetPixel(a.PtYX(2), MakeColour(a.U32(0))); break;
        case 0x0324:  // polygon
        case 0x0325: {  // polyline
            size_t n = size_t(std::max<int>(a.I(0), 0));
            if (n * 2 + 1 > a.Words || n == 0) break;
            dev.Begin();
            dev.MoveTo(a.Pt(1));
            for (size_t i = 1; i < n; ++i) dev.LineTo(a.Pt(1 + i * 2));
            if (fn == 0x0324) dev.CloseFigure();
            dev.Finish(fn == 0x0324, true);
            break;
        }
        case 0x0538: {  // poly-polygon: count, counts, points
            size_t polys = a.U(0);
            if (polys + 1 > a.Words) break;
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
            break;
        }
        case 0x0521: {  // text out: count, string (padded), y, x
            size_t n = size_t(std::max<int>(a.I(0), 0));
            size_t sw = (n + 1) / 2;
            if (1 + sw + 2 > a.Words) break;
            Point ref = a.PtYX(1 + sw);
            if (s.TextAlign & 1) ref = s.Cur;
            dev.Text(ref, Chars(a.P + 2, n), {}, 0, nullptr);
            break;
        }
        case 0x0A32: {  // ext text out: y, x, count, options, [rect], string, [dx]
            if (a.Words < 4) break;
            Point ref = a.PtYX(0);
            size_t n = size_t(std::max<int>(a.I(2), 0));
            uint16_t options = a.U(3);
            size_t at = 4;
            Point rect[2];
            bool hasRect = options & 0x6;
            if (hasRect) {
                if (a.Words < 8) break;
                rect[0] = a.Pt(4), rect[1] = a.Pt(6);
                at = 8;
            }
            size_t sw = (n + 1) / 2;
            if (at + sw > a.Words) break;
            std::vector<uint32_t> chars = Chars(a.P + at * 2, n);
            std::vector<double> dx;
            if (at + sw + n <= a.Words)
                for (size_t i = 0; i < n; ++i) dx.push_back(a.I(at + sw + i));
            if (s.TextAlign & 1) ref = s.Cur;
            dev.Text(ref, chars, dx, options, hasRect ? rect : nullptr);
            break;
        }
        case 0x012D: {  // select object
            uint16_t i = a.U(0);
            if (i < used.size() && used[i]) dev.SelectObject(i, false);
            break;
        }
        case 0x01F0: {  // delete object
            uint16_t i = a.U(0);
            if (i < used.size()) {
                used[i] = false;
                free.insert(i);
                dev.DeleteObject(i);
            }
            break;
        }
        case 0x02FA: {  // pen: style, width (x, y), colour
            Object o;
            o.Kind = okPen;
            o.P = Pen {a.U(0), double(a.I(1)), false, MakeColour(a.U32(3))};
            create(std::move(o));
            break;
        }
        case 0x02FC: {  // brush: style, colour, hatch
            Object o;
            o.Kind = okBrush;
            o.B.Style = a.U(0);
            o.B.Color = MakeColour(a.U32(1));
            o.B.Hatch = a.U(3);
            if (o.B.Style > bsHatched) o.B.Style = bsSolid;
            create(std::move(o));
            break;
        }
        case 0x0142: {  // DIB pattern brush: style, usage, DIB
            Object o;
            o.Kind = okBrush;
            o.B.Style = bsPattern;
            o.B.Color = 0x808080;
            if (a.Words > 2) {
                const uint8_t* p = a.P + 4;
                size_t n = a.Bytes() - 4, info = PackedDibInfoSize(p, n);
                if (info && a.U(1) == 0) o.B.Pattern = dev.DecodePattern(p, info, p + info, n - info);
            }
            create(std::move(o));
            break;
        }
        case 0x02FB: {  // font: height, width, escapement, orientation, weight, flags, face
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
            create(std::move(o));
            break;
        }
        case 0x00F7:  // palette
        case 0x01F9: {  // pattern brush (device-dependent bitmap): a grey brush
            Object o;
            o.Kind = fn == 0x00F7 ? okPalette : okBrush;
            o.B.Color = 0x808080;
            create(std::move(o));
            break;
        }
        case 0x06FF: {  // region: next, type, count (2 words), size, scan count, max scan, bounds (4), scans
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
            create(std::move(o));
            break;
        }
        case 0x012C: {  // select clip region
            uint16_t i = a.U(0);
            if (i < used.size() && used[i] && dev.Objects[i].Kind == okRegion)
                dev.SelectClipRects(dev.Objects[i].RegionRects, 5, false);
            else
                dev.ResetClip();
            break;
        }
        case 0x0F43: {  // stretch DIB: rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
            TDibPixels dib;
            if (a.Words < 11 || a.U(2) == 1 || !PackedDib(dev, a, 11, dib)) break;
            double sh = a.I(3), sy = a.I(5);
            dev.DrawBitmap(dib, a.I(10), a.I(9), a.I(8), a.I(7), a.I(6), dib.Height - sy - sh, a.I(4), sh, a.U32(0));
            break;
        }
        case 0x0B41: {  // DIB stretch blt: rop, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
            TDibPixels dib;
            if (a.Words == 11) {  // no bitmap (one more reserved word): a pattern fill
                dev.PatBlt(a.PtYX(9), {double(a.I(10)) + a.I(8), double(a.I(9)) + a.I(7)}, a.U32(0));
                break;
            }
            if (a.Words < 10 || !PackedDib(dev, a, 10, dib)) break;
            dev.DrawBitmap(dib, a.I(9), a.I(8), a.I(7), a.I(6), a.I(5), a.I(4), a.I(3), a.I(2), a.U32(0));
            break;
        }
        case 0x0940: {  // DIB bit blt: rop, ySrc, xSrc, height, width, yDst, xDst, DIB
            TDibPixels dib;
            if (a.Words == 9) {  // no bitmap (one more reserved word): a pattern fill
                dev.PatBlt(a.PtYX(7), {double(a.I(8)) + a.I(6), double(a.I(7)) + a.I(5)}, a.U32(0));
                break;
            }
            if (a.Words < 8 || !PackedDib(dev, a, 8, dib)) break;
            dev.DrawBitmap(dib, a.I(7), a.I(6), a.I(5), a.I(4), a.I(3), a.I(2), a.I(5), a.I(4), a.U32(0));
            break;
        }
        case 0x0D33: {  // set DIB to device: usage, scans, start, yDib, xDib, h, w, yDst, xDst, DIB
            TDibPixels dib;
            if (a.Words < 9 || a.U(0) == 1 || !PackedDib(dev, a, 9, dib)) break;
            double h = a.I(5), w = a.I(6), sy = a.I(3);
            dev.DrawBitmap(dib, a.I(8), a.I(7), w, h, a.I(4), dib.Height - sy - h, w, h, 0x00CC0020);
            break;
        }
        default: break;  // unknown or not drawn: skipped
        }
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
