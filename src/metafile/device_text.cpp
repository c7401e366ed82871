// The player's text: fonts, the layout of a line and its glyphs, and the
// records' character encodings.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "metafile/device.h"

namespace mf {
namespace {

// Glyphs above this size are filled as outlines, never rendered as glyph
// images (whose size the file would choose).
constexpr double kGlyphImageLimit = 256;
constexpr double kMaxFontSize = 1 << 16;

}  // namespace

// A line of text laid out on the target.
struct Device::TextRun {
    Point Origin;  // the reference point, target pixels
    double Angle = 0;  // of the baseline, radians, clockwise on the target
    // Glyphs are laid out at Size and scaled by Scale as outlines when
    // Outline is set.
    double Size = 0, Scale = 1;
    bool Outline = false;
    cairo_font_extents_t Extents {};
    std::string Utf8Text;
    double Width = 0;  // at Size
    std::vector<double> Pos;  // each character's offset when advances are given
    double X = 0, Y = 0;  // the first glyph's origin after alignment
};

void Device::Text(Point ref, const std::vector<uint32_t>& chars, const std::vector<double>& dx, uint32_t options,
                  const Point* rect)
{
    if (InPath) return;
    const Affine& f = Full();
    double sx = std::hypot(f.A, f.B), sy = std::hypot(f.C, f.D);
    ApplyClip();
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    TextBox(options, rect);
    if (chars.empty()) return;

    double em = SelectFont(S.CurFont, sy);
    if (!std::isfinite(em) || em < 0.01) return;
    em = std::min(em, kMaxFontSize);

    // Baseline direction on the target: the escapement (counter-clockwise on
    // the page) plus any rotation of the world transform.
    TextRun run;
    run.Angle = -S.CurFont.Escapement / 10.0 * std::numbers::pi / 180.0;
    if (f.A != 0 || f.B != 0) run.Angle += std::atan2(f.B, std::fabs(f.A)) * (f.A < 0 ? -1 : 1);
    run.Origin = ToTarget(ref);

    LayOutText(run, em, chars, dx, sx);
    PaintText(run, chars, dx, options);
    cairo_new_path(cr_);
    cairo_identity_matrix(cr_);
    double width = run.Width * run.Scale;
    if (S.TextAlign & 1) {  // TA_UPDATECP: the current position moves on
        double adv = sx > 0 ? width / sx : 0;
        S.Cur.X += (S.TextAlign & 6) == 2 ? -adv : adv;
    }
}

void Device::TextBox(uint32_t options, const Point* rect)
{
    if (rect && (options & 0x2)) {  // ETO_OPAQUE
        Begin();
        RectFigure(rect[0], rect[1]);
        cairo_new_path(cr_);
        AppendPath(shape_);
        shape_.clear();
        SetSource(S.BkColor);
        cairo_fill(cr_);
    }
    if (rect && (options & 0x4)) {  // ETO_CLIPPED
        Begin();
        RectFigure(rect[0], rect[1]);
        cairo_new_path(cr_);
        AppendPath(shape_);
        shape_.clear();
        cairo_clip(cr_);
    }
}

double Device::SelectFont(const Font& font, double sy)
{
    cairo_select_font_face(cr_, font.Face.empty() ? "sans-serif" : font.Face.c_str(),
                           font.Italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.Weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // The height is the em height when negative and the cell height (ascent
    // plus descent) when positive.
    double em = std::fabs(font.Height);
    if (em == 0) em = 12 / std::max(sy, 1e-6);
    em *= sy;
    if (font.Height > 0) {
        cairo_identity_matrix(cr_);
        cairo_set_font_size(cr_, 1);
        cairo_font_extents_t fe;
        cairo_font_extents(cr_, &fe);
        double cell = fe.ascent + fe.descent;
        if (cell > 0.1) em /= cell;
    }
    return em;
}

void Device::LayOutText(TextRun& run, double em, const std::vector<uint32_t>& chars, const std::vector<double>& dx,
                        double sx)
{
    // Text is laid out at size fs with an unscaled matrix; larger text is
    // then scaled by k as outlines, so that the font engine never sees the
    // file's size.
    const double fs = std::min(em, kGlyphImageLimit), k = em / fs;
    run.Size = fs, run.Scale = k;
    run.Outline = k > 1;
    cairo_identity_matrix(cr_);
    cairo_set_font_size(cr_, fs);
    run.Utf8Text = Utf8(chars);
    cairo_font_extents(cr_, &run.Extents);
    double width = 0;
    run.Pos.assign(chars.size(), 0);
    if (!dx.empty()) {
        for (size_t i = 0; i < chars.size(); ++i) {
            run.Pos[i] = width;
            width += (i < dx.size() ? dx[i] : 0) * sx / k;
        }
    } else {
        cairo_text_extents_t te;
        cairo_text_extents(cr_, run.Utf8Text.c_str(), &te);
        width = te.x_advance;
    }
    run.Width = width;
    uint32_t h = S.TextAlign & 6, v = S.TextAlign & 24;
    if (h == 6)
        run.X = -width / 2;
    else if (h == 2)
        run.X = -width;
    if (v == 0)
        run.Y = run.Extents.ascent;
    else if (v == 8)
        run.Y = -run.Extents.descent;
}

void Device::TextMatrix(const TextRun& run)
{
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, run.Origin.X, run.Origin.Y);
    cairo_rotate(cr_, run.Angle);
    cairo_scale(cr_, run.Scale, run.Scale);
}

void Device::PaintText(const TextRun& run, const std::vector<uint32_t>& chars, const std::vector<double>& dx,
                       uint32_t options)
{
    const cairo_font_extents_t& fe = run.Extents;
    const double x = run.X, y = run.Y, width = run.Width;
    TextMatrix(run);
    if (S.BkMode == 2 && !(options & 0x2)) {
        SetSource(S.BkColor);
        cairo_rectangle(cr_, x, y - fe.ascent, width, fe.ascent + fe.descent);
        cairo_fill(cr_);
    }
    SetSource(S.TextColor);
    auto draw = [&](double px, const char* str) {
        if (run.Outline) {
            cairo_identity_matrix(cr_);
            cairo_new_path(cr_);
            cairo_move_to(cr_, 0, 0);
            cairo_text_path(cr_, str);
            cairo_path_t* glyphs = cairo_copy_path(cr_);
            cairo_new_path(cr_);
            TextMatrix(run);
            cairo_translate(cr_, x + px, y);
            cairo_append_path(cr_, glyphs);
            cairo_path_destroy(glyphs);
            cairo_fill(cr_);
            TextMatrix(run);
        } else {
            cairo_move_to(cr_, x + px, y);
            cairo_show_text(cr_, str);
        }
    };
    if (dx.empty()) {
        draw(0, run.Utf8Text.c_str());
    } else {
        for (size_t i = 0; i < chars.size(); ++i) draw(run.Pos[i], Utf8({chars[i]}).c_str());
    }
    const Font& font = S.CurFont;
    if (font.Underline || font.StrikeOut) {
        double t = std::max(1.0 / run.Scale, run.Size / 14);
        if (font.Underline) cairo_rectangle(cr_, x, y + t * 1.5, width, t);
        if (font.StrikeOut) cairo_rectangle(cr_, x, y - fe.ascent * 0.3, width, t);
        cairo_fill(cr_);
    }
}

// ----------------------------------------------------------- text encodings

std::vector<uint32_t> Utf16Chars(const uint8_t* p, size_t count)
{
    std::vector<uint32_t> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = uint32_t(p[2 * i] | p[2 * i + 1] << 8);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            uint32_t d = uint32_t(p[2 * i + 2] | p[2 * i + 3] << 8);
            if (d >= 0xDC00 && d < 0xE000) {
                out.push_back(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c < 0xE000) continue;
        out.push_back(c);
    }
    return out;
}

std::vector<uint32_t> Ansi8Chars(const uint8_t* p, size_t count)
{
    // Windows-1252's characters at 0x80..0x9F; the rest is Latin-1.
    static const uint16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::vector<uint32_t> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(p[i] >= 0x80 && p[i] < 0xA0 ? k80[p[i] - 0x80] : p[i]);
    return out;
}

std::string Utf8(const std::vector<uint32_t>& chars)
{
    std::string s;
    for (uint32_t c : chars) {
        if (c == 0) c = 0x20;  // Cairo's text ends at a zero byte
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | c >> 6);
            s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | c >> 12);
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | c >> 18);
            s += char(0x80 | ((c >> 12) & 0x3F));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

}  // namespace mf
