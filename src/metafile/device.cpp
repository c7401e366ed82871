// The player's device context and its drawing through Cairo (text:
// device_text.cpp).
#include "metafile/device.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include <fontconfig/fontconfig.h>

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's AddressSanitizer macro here and under Clang's __has_feature test below; the
// Device constructor then frees the Cairo and fontconfig caches at process exit.
#define MINIARO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MINIARO_LEAK_CHECKED 1
#endif
#endif

namespace mf {
namespace {

// Cairo keeps coordinates in 24.8 fixed point; points are held well inside
// that range so that no transform of the file's numbers can overflow it.
constexpr double kCoordLimit = 1 << 22;
// Upper bound on a stroke width in target pixels, applied in StrokeCurrent after the pen width is
// scaled.
constexpr double kMaxPenWidth = 1 << 16;
// AddClip stops appending after this many terms, and ApplyClip reapplies every term before each
// drawing, so this bounds the clipping work per drawing.
constexpr size_t kMaxClipTerms = 32;

// Non-finite values become 0 and the rest are clamped to ±4194304 (2^22), half of the ±2^23
// whole-number range of 24.8 fixed point.
double Finite(double v)
{
    return std::isfinite(v) ? std::clamp(v, -kCoordLimit, kCoordLimit) : 0.0;
}

// Colour keeps red in the low byte, then green, then blue, so 0x0000FF gives source (1, 0, 0) and
// 0xFF0000 gives (0, 0, 1).
void SetRGB(cairo_t* cr, Colour c)
{
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// The returned reference owns s and releases it through cairo_surface_destroy, never through
// delete.
SurfaceRef MakeSurfaceRef(cairo_surface_t* s)
{
    return SurfaceRef(s, [](cairo_surface_t* p) { cairo_surface_destroy(p); });
}

// Returns an empty reference when a side is not positive or there are fewer than Width × Height
// 32-bit pixels. Opaque rows are copied unchanged. With alpha, each channel is clamped to the
// alpha rather than multiplied by it, so 0x80FF4000 becomes 0x80804000.
SurfaceRef SurfaceFromDib(const TDibPixels& dib, bool alpha = false)
{
    if (dib.Width <= 0 || dib.Height <= 0 || dib.Pixels.size() < size_t(dib.Width) * size_t(dib.Height)) return {};
    cairo_surface_t* s =
        cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, dib.Width, dib.Height);
    // A failed create still returns an error surface object, and that object must be destroyed
    // too.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return {};
    }
    // Flush before writing the pixel data directly; the mark_dirty below tells Cairo afterwards
    // that the data changed. The two calls go together.
    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    // The Cairo stride can exceed Width × 4, so target rows are addressed by stride, while the
    // input rows are packed at Width words each.
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < dib.Height; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
        const uint32_t* in = dib.Pixels.data() + size_t(y) * size_t(dib.Width);
        if (!alpha) {
            std::memcpy(row, in, size_t(dib.Width) * 4);
            continue;
        }
        // Premultiplied: no channel above the alpha.
        for (int x = 0; x < dib.Width; ++x) {
            uint32_t p = in[x], a = p >> 24;
            uint32_t r = std::min((p >> 16) & 0xFF, a), g = std::min((p >> 8) & 0xFF, a), b = std::min(p & 0xFF, a);
            row[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    cairo_surface_mark_dirty(s);
    return MakeSurfaceRef(s);
}

}  // namespace

// The square root of the absolute determinant, the geometric mean of the two axis scales: scales
// of 2 in x and 8 in y give 4. Pen widths and SetPixel sizes use it.
double Affine::Scale() const
{
    return std::sqrt(std::fabs(A * D - B * C));
}

// Cairo draws straight into the caller's t.Pixels without copying it, so that buffer must outlive
// the Device. The tolerance sets a quarter-pixel error bound when curves are flattened.
Device::Device(const TPlayTarget& t, const TDibDecoder& dib) : Dib(dib)
{
#ifdef MINIARO_LEAK_CHECKED
    // Cairo and fontconfig keep their font caches until the process ends;
    // the leak checker is told so by freeing them at exit.
    static const bool releaseAtExit = [] {
        // The static initialiser runs once per process, so the handler is registered once however
        // many Devices are made.
        std::atexit([] {
            cairo_debug_reset_static_data();
            FcFini();
        });
        return true;
    }();
    (void)releaseAtExit;
#endif
    surface_ = cairo_image_surface_create_for_data(t.Pixels, CAIRO_FORMAT_RGB24, t.Width, t.Height, t.Stride);
    cr_ = cairo_create(surface_);
    cairo_set_tolerance(cr_, 0.25);
}

// Flushing makes any pending Cairo drawing reach the caller's pixel buffer before the surface is
// released.
Device::~Device()
{
    if (cr_) cairo_destroy(cr_);
    if (surface_) {
        cairo_surface_flush(surface_);
        cairo_surface_destroy(surface_);
    }
}

// A Cairo context's error status is sticky, so any earlier failure on cr_, including at creation,
// shows here.
bool Device::Ok() const
{
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

// ------------------------------------------------------------------ mapping

void Device::SetMapMode(int mode)
{
    // Modes outside the known range leave the state unchanged.
    if (mode < mmText || mode > mmAnisotropic) return;
    S.Mapping = mode;
    // The fixed modes set the extents; isotropic keeps the current ones.
    double mm = 0;
    switch (mode) {
    case mmLoMetric: mm = 0.1; break;
    case mmHiMetric: mm = 0.01; break;
    case mmLoEnglish: mm = 0.254; break;
    case mmHiEnglish: mm = 0.0254; break;
    case mmTwips: mm = 25.4 / 1440; break;
    default: break;
    }
    if (mm > 0) {
        S.WinExtX = S.WinExtY = 1;
        S.VpExtX = mm * RefPxPerMmX;
        S.VpExtY = -mm * RefPxPerMmY;
    }
    Changed();
}

// Cached in full_ until dirty_ is set. Zero window extents count as 1, which avoids division by
// zero. Page offsets map the window origin onto the viewport origin: with WinOrgX 100, sx 2 and
// VpOrgX 10, x = 100 maps to 100·2 + 10 − 200 = 10.
const Affine& Device::Full()
{
    if (!dirty_) return full_;
    double sx = 1, sy = 1;
    if (S.Mapping != mmText) {
        double wx = S.WinExtX ? S.WinExtX : 1, wy = S.WinExtY ? S.WinExtY : 1;
        sx = S.VpExtX / wx;
        sy = S.VpExtY / wy;
        // Isotropic example: sx = 2 and sy = −3 become 2 and −2.
        if (S.Mapping == mmIsotropic) {
            // The same scale on both axes: the smaller one, signs kept.
            double m = std::min(std::fabs(sx), std::fabs(sy));
            sx = std::copysign(m, sx);
            sy = std::copysign(m, sy);
        }
    }
    Affine page {sx, 0, 0, sy, S.VpOrgX - S.WinOrgX * sx, S.VpOrgY - S.WinOrgY * sy};
    full_ = S.World.Then(page).Then(DeviceToTarget);
    dirty_ = false;
    return full_;
}

Point Device::Clamp(Point p) const
{
    return {Finite(p.X), Finite(p.Y)};
}

// Every logical point passes through the full transform and then the clamp, so Cairo never sees a
// non-finite or out-of-range coordinate.
Point Device::ToTarget(Point logical)
{
    return Clamp(Full().Apply(logical));
}

// ------------------------------------------------------------------ objects

void Device::CreateObject(size_t index, Object o)
{
    // Indices past the table are dropped without effect.
    if (index < Objects.size()) Objects[index] = std::move(o);
}

// Indices 0–5 are brushes (white, three greys from light to dark, black, null), 6–8 are pens
// (white, black, null), and the listed font indices reset the font to its default. Any other
// index, 9 and 15 among them, changes nothing.
void Device::SelectStock(uint32_t which)
{
    switch (which) {
    case 0: S.CurBrush = Brush {bsSolid, 0xFFFFFF, 0, {}}; break;
    case 1: S.CurBrush = Brush {bsSolid, 0xC0C0C0, 0, {}}; break;
    case 2: S.CurBrush = Brush {bsSolid, 0x808080, 0, {}}; break;
    case 3: S.CurBrush = Brush {bsSolid, 0x404040, 0, {}}; break;
    case 4: S.CurBrush = Brush {bsSolid, 0, 0, {}}; break;
    case 5: S.CurBrush = Brush {bsNull, 0, 0, {}}; break;
    case 6: S.CurPen = Pen {psSolid, 0, false, 0xFFFFFF}; break;
    case 7: S.CurPen = Pen {psSolid, 0, false, 0}; break;
    case 8: S.CurPen = Pen {psNull, 0, false, 0}; break;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17: S.CurFont = Font {}; break;
    default: break;
    }
}

void Device::SelectObject(uint32_t index, bool stockBit)
{
    if (stockBit) {
        // The top bit is cleared first, so 0x80000004 selects stock 4, the black brush.
        SelectStock(index & 0x7FFFFFFF);
        return;
    }
    if (index >= Objects.size()) return;
    const Object& o = Objects[index];
    switch (o.Kind) {
    case okPen: S.CurPen = o.P; break;
    case okBrush: S.CurBrush = o.B; break;
    case okFont: S.CurFont = o.F; break;
    // Mode 5 reaches the default branch of SelectClipRects, so selecting a region replaces the
    // clip, with its corners in logical units.
    case okRegion: SelectClipRects(o.RegionRects, 5, false); break;
    default: break;
    }
}

void Device::DeleteObject(uint32_t index)
{
    if (index < Objects.size()) Objects[index] = Object {};
}

// ------------------------------------------------------------- save/restore

void Device::Save()
{
    // Deeply nested saves are a file's doing, not a picture's.
    if (saved_.size() < 4096) saved_.push_back(S);
}

// With a depth of 3, which = −1 gives target 2, restores the newest save and pops it; which = 1
// gives target 0 and empties the stack. A which of 0 and any target outside 0 .. depth − 1 are
// ignored.
void Device::Restore(int which)
{
    // Negative: relative to the current depth; positive: an absolute level.
    int depth = int(saved_.size());
    int target = which < 0 ? depth + which : which - 1;
    if (which == 0 || target < 0 || target >= depth) return;
    S = saved_[size_t(target)];
    saved_.resize(size_t(target));
    Changed();
}

// ----------------------------------------------------------------- clipping

namespace {
// Corners are given already in target coordinates, so under a rotating transform the rectangle
// stays a true parallelogram.
Path RectPath(Point a, Point b, Point c, Point d)
{
    return {{PathOp::Move, {a}}, {PathOp::Line, {b}}, {PathOp::Line, {c}}, {PathOp::Line, {d}}, {PathOp::Close, {}}};
}
// Covers the whole clamped range. Put before a second shape under the even-odd rule, it leaves
// only the area outside that shape.
Path HugeRect()
{
    double m = kCoordLimit;
    return RectPath({-m, -m}, {m, -m}, {m, m}, {-m, m});
}
}  // namespace

void Device::IntersectClipRect(Point a, Point b)
{
    AddClip(RectPath(ToTarget(a), ToTarget({b.X, a.Y}), ToTarget(b), ToTarget({a.X, b.Y})), false, false);
}

// Clamp keeps the inner rectangle within HugeRect, so the even-odd fill of the pair is exactly the
// area outside the rectangle.
void Device::ExcludeClipRect(Point a, Point b)
{
    Path p = HugeRect();
    Path r = RectPath(ToTarget(a), ToTarget({b.X, a.Y}), ToTarget(b), ToTarget({a.X, b.Y}));
    p.insert(p.end(), r.begin(), r.end());
    AddClip(std::move(p), true, false);
}

// Corners come in pairs, and a trailing odd point is ignored. In device units, only DeviceToTarget
// applies, skipping the world and page mappings. Mode 1 intersects, mode 4 subtracts, and any
// other mode replaces the clip.
void Device::SelectClipRects(const std::vector<Point>& corners, int mode, bool deviceUnits)
{
    Path region;
    for (size_t i = 0; i + 1 < corners.size(); i += 2) {
        Point a = corners[i], b = corners[i + 1];
        Path r;
        if (deviceUnits) {
            const Affine& m = DeviceToTarget;
            r = RectPath(Clamp(m.Apply(a)), Clamp(m.Apply({b.X, a.Y})), Clamp(m.Apply(b)), Clamp(m.Apply({a.X, b.Y})));
        } else {
            r = RectPath(ToTarget(a), ToTarget({b.X, a.Y}), ToTarget(b), ToTarget({a.X, b.Y}));
        }
        region.insert(region.end(), r.begin(), r.end());
    }
    switch (mode) {
    case 1:  // and
        AddClip(std::move(region), false, false);
        break;
    case 4: {  // diff: outside the region
        Path p = HugeRect();
        p.insert(p.end(), region.begin(), region.end());
        AddClip(std::move(p), true, false);
        break;
    }
    default:  // copy; or and xor are taken as copy, which draws no less
        AddClip(std::move(region), false, true);
        break;
    }
}

void Device::AddClip(Path shape, bool evenOdd, bool replace)
{
    // The list is cleared before the cap check, so a replacement always goes in even when the cap
    // was reached.
    if (replace) S.Clip.clear();
    // Each term is applied before every drawing; a file that keeps
    // intersecting gets its first terms only (it draws more, never forever).
    if (S.Clip.size() >= kMaxClipTerms) return;
    // Held through a shared pointer to a const Path, so the copies of S in saved_ share each clip
    // shape instead of copying its points.
    S.Clip.push_back({std::make_shared<const Path>(std::move(shape)), evenOdd});
}

// The matrix is reset to identity because clip shapes are already in target pixels. Each term then
// narrows the clip further. The final new_path keeps the clip outline out of the next drawing's
// path.
void Device::ApplyClip()
{
    cairo_reset_clip(cr_);
    cairo_identity_matrix(cr_);
    for (const ClipItem& c : S.Clip) {
        cairo_new_path(cr_);
        AppendPath(*c.Shape);
        cairo_set_fill_rule(cr_, c.EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr_);
    }
    cairo_new_path(cr_);
}

// ------------------------------------------------------------------- shapes

void Device::MoveTo(Point p)
{
    shape_.push_back({PathOp::Move, {ToTarget(p)}});
}

void Device::StartAt(Point cur)
{
    // Inside a path bracket, when shape_ is empty and Open ends in an unclosed figure, the new
    // segment continues that figure from its last point instead of starting a new subpath at cur.
    if (InPath && shape_.empty() && !Open.empty() && Open.back().K != PathOp::Close) return;
    MoveTo(cur);
}

// Outside a path bracket, only the current position moves; inside one, the move is also recorded
// in Open as a new subpath.
void Device::MoveRecord(Point p)
{
    S.Cur = p;
    if (InPath) Open.push_back({PathOp::Move, {ToTarget(p)}});
}

void Device::LineTo(Point p)
{
    if (shape_.empty()) StartAt(S.Cur);
    shape_.push_back({PathOp::Line, {ToTarget(p)}});
}

void Device::BezierTo(Point c1, Point c2, Point p)
{
    if (shape_.empty()) StartAt(S.Cur);
    shape_.push_back({PathOp::Curve, {ToTarget(c1), ToTarget(c2), ToTarget(p)}});
}

void Device::CloseFigure()
{
    // Adds at most one Close per figure, and an empty shape is left alone.
    if (!shape_.empty() && shape_.back().K != PathOp::Close) shape_.push_back({PathOp::Close, {}});
}

void Device::RectFigure(Point a, Point b)
{
    MoveTo(a);
    LineTo({b.X, a.Y});
    LineTo(b);
    LineTo({a.X, b.Y});
    CloseFigure();
}

// On the ellipse inscribed in the a–b box, y is subtracted so that a growing angle turns
// counter-clockwise on the y-down page. With a = (0,0), b = (10,20) and t = π/2 this gives (5,0),
// the top point.
Point Device::ArcPoint(Point a, Point b, double t) const
{
    double cx = (a.X + b.X) / 2, cy = (a.Y + b.Y) / 2, rx = std::fabs(b.X - a.X) / 2, ry = std::fabs(b.Y - a.Y) / 2;
    return {cx + rx * std::cos(t), cy - ry * std::sin(t)};
}

// The sweep is split into n pieces of at most 90°, each a cubic with handle factor k =
// 4/3·tan(step/4): a full turn gives n = 4 and k ≈ 0.5523. Clamping dt to ±8π caps n at 16. Points
// are built in logical units and then transformed, which holds because the mapping is affine.
void Device::ArcFigure(Point a, Point b, double t0, double dt, bool connect)
{
    double cx = (a.X + b.X) / 2, cy = (a.Y + b.Y) / 2, rx = std::fabs(b.X - a.X) / 2, ry = std::fabs(b.Y - a.Y) / 2;
    if (!std::isfinite(t0) || !std::isfinite(dt)) return;
    dt = std::clamp(dt, -8 * std::numbers::pi, 8 * std::numbers::pi);
    Point start {cx + rx * std::cos(t0), cy - ry * std::sin(t0)};
    if (connect)
        LineTo(start);
    else
        MoveTo(start);
    // Even dt = 0 yields one piece, with step and k both 0, a curve of zero length at the start
    // point.
    int n = std::max(1, int(std::ceil(std::fabs(dt) / (std::numbers::pi / 2))));
    double step = dt / n;
    double k = 4.0 / 3.0 * std::tan(step / 4);
    double t = t0;
    for (int i = 0; i < n; ++i) {
        double t1 = t + step;
        double c0 = std::cos(t), s0 = std::sin(t), c1 = std::cos(t1), s1 = std::sin(t1);
        // Control points on the y-down page: the angle runs counter-clockwise.
        Point p1 {cx + rx * (c0 - k * s0), cy - ry * (s0 + k * c0)};
        Point p2 {cx + rx * (c1 + k * s1), cy - ry * (s1 - k * c1)};
        Point p3 {cx + rx * c1, cy - ry * s1};
        shape_.push_back({PathOp::Curve, {ToTarget(p1), ToTarget(p2), ToTarget(p3)}});
        t = t1;
    }
}

void Device::EllipseFigure(Point a, Point b)
{
    // Starts at angle 0, the right-most point of the ellipse.
    ArcFigure(a, b, 0, 2 * std::numbers::pi, false);
    CloseFigure();
}

// The radials through s and e are divided by the radii, so their angles are the ellipse's
// parametric angles; radii are floored at 1e-9 to avoid division by zero. Counter-clockwise sweeps
// fall in (0, 2π] and clockwise ones in [−2π, 0), so s = e gives a full turn. Example,
// counter-clockwise: t0 = 0 and t1 = −π/2 give dt = 3π/2.
void Device::ArcAngles(Point a, Point b, Point s, Point e, double& t0, double& dt) const
{
    double cx = (a.X + b.X) / 2, cy = (a.Y + b.Y) / 2;
    double rx = std::max(std::fabs(b.X - a.X) / 2, 1e-9), ry = std::max(std::fabs(b.Y - a.Y) / 2, 1e-9);
    t0 = std::atan2(-(s.Y - cy) / ry, (s.X - cx) / rx);
    double t1 = std::atan2(-(e.Y - cy) / ry, (e.X - cx) / rx);
    dt = t1 - t0;
    if (S.ClockwiseArcs) {
        if (dt >= 0) dt -= 2 * std::numbers::pi;
    } else {
        if (dt <= 0) dt += 2 * std::numbers::pi;
    }
}

// The box is normalised first, and the corner radii are half of w and h, capped at half the box.
// Box 0..100 × 0..50 with w = 20 and h = 10 gives rx = 10, ry = 5, and the first arc box runs from
// (80,0) to (100,10). The four negative quarter turns run clockwise on the page, and each
// connecting LineTo draws a straight edge.
void Device::RoundRectFigure(Point a, Point b, double w, double h)
{
    double x0 = std::min(a.X, b.X), x1 = std::max(a.X, b.X), y0 = std::min(a.Y, b.Y), y1 = std::max(a.Y, b.Y);
    double rx = std::min(std::fabs(w) / 2, (x1 - x0) / 2), ry = std::min(std::fabs(h) / 2, (y1 - y0) / 2);
    if (rx <= 0 || ry <= 0) {
        RectFigure(a, b);
        return;
    }
    const double pi = std::numbers::pi;
    ArcFigure({x1 - 2 * rx, y0}, {x1, y0 + 2 * ry}, pi / 2, -pi / 2, false);
    ArcFigure({x1 - 2 * rx, y1 - 2 * ry}, {x1, y1}, 0, -pi / 2, true);
    ArcFigure({x0, y1 - 2 * ry}, {x0 + 2 * rx, y1}, -pi / 2, -pi / 2, true);
    ArcFigure({x0, y0}, {x0 + 2 * rx, y0 + 2 * ry}, pi, -pi / 2, true);
    CloseFigure();
}

void Device::AppendPath(const Path& p)
{
    for (const PathOp& op : p) {
        switch (op.K) {
        case PathOp::Move: cairo_move_to(cr_, op.P[0].X, op.P[0].Y); break;
        case PathOp::Line: cairo_line_to(cr_, op.P[0].X, op.P[0].Y); break;
        case PathOp::Curve:
            // A curve with no current point is first given a start at its first control point.
            if (!cairo_has_current_point(cr_)) cairo_move_to(cr_, op.P[0].X, op.P[0].Y);
            cairo_curve_to(cr_, op.P[0].X, op.P[0].Y, op.P[1].X, op.P[1].Y, op.P[2].X, op.P[2].Y);
            break;
        case PathOp::Close: cairo_close_path(cr_); break;
        }
    }
}

void Device::SetSource(Colour c)
{
    SetRGB(cr_, c);
}

// Rop2 values are approximated with Cairo blend modes, and every other value draws with OVER.
// R2_NOT gets difference here, and Finish forces its stroke to white, so the stroke inverts.
void Device::SetOperator()
{
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    switch (S.Rop2) {
    case 7:  // R2_XORPEN
    case 6:  // R2_NOT
    case 10:  // R2_NOTXORPEN
        cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
        break;
    case 9:  // R2_MASKPEN (and)
        cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY);
        break;
    case 15:  // R2_MERGEPEN (or)
        cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN);
        break;
    default: break;
    }
}

// Returns false for styles it cannot paint, the null brush among them, and the caller then skips
// the fill. The tile is set while the matrix is the identity, so it repeats in target pixels.
bool Device::SetBrushSource()
{
    const Brush& b = S.CurBrush;
    switch (b.Style) {
    case bsSolid: SetSource(b.Color); return true;
    case bsHatched: {
        // An 8 × 8 device-pixel tile of hatch lines on the background colour
        // (or on nothing, when the background mode is transparent).
        cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
        cairo_t* t = cairo_create(tile);
        if (S.BkMode == 2) {
            SetRGB(t, S.BkColor);
            cairo_paint(t);
        }
        SetRGB(t, b.Color);
        cairo_set_line_width(t, 1);
        cairo_set_antialias(t, CAIRO_ANTIALIAS_NONE);
        // 0 is a horizontal line, 1 vertical, 4 both. Cells (i, i) form a top-left to bottom-right
        // diagonal, taken by 2 and 5; cells (7 − i, i) form the other one, taken by 3 and 5. Any
        // other value draws no lines.
        switch (b.Hatch) {
        case 0: cairo_rectangle(t, 0, 3, 8, 1); break;
        case 1: cairo_rectangle(t, 3, 0, 1, 8); break;
        case 4:
            cairo_rectangle(t, 0, 3, 8, 1);
            cairo_rectangle(t, 3, 0, 1, 8);
            break;
        default:
            for (int i = 0; i < 8; ++i) {
                if (b.Hatch == 2 || b.Hatch == 5) cairo_rectangle(t, i, i, 1, 1);
                if (b.Hatch == 3 || b.Hatch == 5) cairo_rectangle(t, 7 - i, i, 1, 1);
            }
            break;
        }
        cairo_fill(t);
        cairo_destroy(t);
        // The pattern takes its own reference to the tile, and cr_ takes one to the pattern, so
        // both local references can be dropped at once.
        cairo_pattern_t* p = cairo_pattern_create_for_surface(tile);
        cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
        cairo_set_source(cr_, p);
        cairo_pattern_destroy(p);
        cairo_surface_destroy(tile);
        return true;
    }
    case bsPattern:
        if (!b.Pattern) {
            SetSource(b.Color);
            return true;
        } else {
            cairo_pattern_t* p = cairo_pattern_create_for_surface(b.Pattern.get());
            cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
            // Nearest filtering keeps the pattern's pixels sharp when they are scaled.
            cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
            cairo_set_source(cr_, p);
            cairo_pattern_destroy(p);
            return true;
        }
    default: return false;
    }
}

// A width of zero or less strokes 1 pixel. Otherwise the width is the logical width times
// Full().Scale(), at least 1: width 3 at scale 0.5 gives 1.5. A non-geometric pen of width 1 or
// less always strokes 1 pixel. The low nibble of Style is the dash style, bits 0xF00 the cap and
// 0xF000 the join.
void Device::StrokeCurrent(const Pen& pen)
{
    uint32_t style = pen.Style & 0xF;
    if (style == psNull) return;
    double scale = Full().Scale();
    double w = pen.Width <= 0 ? 1.0 : std::max(1.0, pen.Width * scale);
    if (!pen.Geometric && pen.Width <= 1) w = 1;
    w = std::min(w, kMaxPenWidth);
    cairo_set_line_width(cr_, w);
    // Wide pens have round ends and joins unless the pen says otherwise;
    // one-pixel lines end where they end.
    uint32_t cap = pen.Style & 0xF00, join = pen.Style & 0xF000;
    if (w <= 1.0) {
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
    } else {
        cairo_set_line_cap(cr_,
                           cap == 0x100       ? CAIRO_LINE_CAP_SQUARE
                               : cap == 0x200 ? CAIRO_LINE_CAP_BUTT
                                              : CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr_,
                            join == 0x1000       ? CAIRO_LINE_JOIN_BEVEL
                                : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                                 : CAIRO_LINE_JOIN_ROUND);
    }
    double u = std::max(1.0, w);
    static const double dash[] = {18, 6}, dot[] = {3, 3}, dashdot[] = {9, 6, 3, 6}, dashdotdot[] = {9, 3, 3, 3, 3, 3};
    const double* pattern = nullptr;
    int n = 0;
    switch (style) {
    case psDash: pattern = dash, n = 2; break;
    case psDot: pattern = dot, n = 2; break;
    case psDashDot: pattern = dashdot, n = 4; break;
    case psDashDotDot: pattern = dashdotdot, n = 6; break;
    default: break;
    }
    if (n) {
        double d[6];
        // Wider lines stretch the dashes by w/3: w = 6 turns dash {18, 6} into {36, 12}.
        for (int i = 0; i < n; ++i) d[i] = pattern[i] * (w <= 1 ? 1 : u / 3);
        cairo_set_dash(cr_, d, n, 0);
    } else {
        cairo_set_dash(cr_, nullptr, 0, 0);
    }
    SetSource(pen.Color);
    // The path is preserved for the caller, and the dash is reset afterwards so the next stroke
    // starts solid.
    cairo_stroke_preserve(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
}

// Inside a path bracket the shape is added to Open and nothing is drawn; R2_NOP discards it.
// Otherwise the fill and then the stroke use the same Cairo path.
void Device::Finish(bool fill, bool stroke)
{
    if (shape_.empty()) return;
    if (InPath) {
        Open.insert(Open.end(), shape_.begin(), shape_.end());
        shape_.clear();
        return;
    }
    if (S.Rop2 == 11) {  // R2_NOP
        shape_.clear();
        return;
    }
    ApplyClip();
    SetOperator();
    cairo_new_path(cr_);
    AppendPath(shape_);
    if (fill && S.CurBrush.Style != bsNull) {
        cairo_set_fill_rule(cr_, S.PolyFill == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        // 0x1000000 lies above every colour and means "use the brush". Rop2 1 forces black and 16
        // forces white.
        Colour forced = S.Rop2 == 1 ? 0 : S.Rop2 == 16 ? 0xFFFFFF : 0x1000000;
        if (forced <= 0xFFFFFF) {
            SetSource(forced);
            cairo_fill_preserve(cr_);
        } else if (SetBrushSource()) {
            cairo_fill_preserve(cr_);
        }
    }
    if (stroke) {
        Pen pen = S.CurPen;
        if (S.Rop2 == 1) pen.Color = 0;
        if (S.Rop2 == 16 || S.Rop2 == 6) pen.Color = 0xFFFFFF;
        StrokeCurrent(pen);
    }
    cairo_new_path(cr_);
    shape_.clear();
}

void Device::FillPath(bool fill, bool stroke)
{
    // The moved-from Open is cleared explicitly so it is known to be empty. InPath is lowered
    // before Finish; otherwise Finish would put the shape straight back into Open.
    shape_ = std::move(Open);
    Open.clear();
    InPath = false;
    Finish(fill, stroke);
}

void Device::SelectClipPath(int mode)
{
    Path p = std::move(Open);
    Open.clear();
    InPath = false;
    // Modes match SelectClipRects: 4 subtracts, 1 intersects, and any other mode replaces. The
    // points in Open are already in target coordinates.
    bool evenOdd = S.PolyFill != 2;
    if (mode == 4) {
        Path h = HugeRect();
        h.insert(h.end(), p.begin(), p.end());
        AddClip(std::move(h), true, false);
    } else if (mode == 1) {
        AddClip(std::move(p), evenOdd, false);
    } else {
        AddClip(std::move(p), evenOdd, true);
    }
}

// ------------------------------------------------------ pixels and bitmaps

void Device::SetPixel(Point p, Colour c)
{
    // Fills a square whose side is the scale, capped at 64 pixels, at the floored target pixel;
    // scale 2.5 gives a 2.5-pixel square. Rop2 is ignored.
    Point d = ToTarget(p);
    ApplyClip();
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    SetSource(c);
    double s = std::max(1.0, Full().Scale());
    cairo_rectangle(cr_, std::floor(d.X), std::floor(d.Y), std::min(s, 64.0), std::min(s, 64.0));
    cairo_fill(cr_);
}

void Device::PatBlt(Point a, Point b, uint32_t rop)
{
    Begin();
    RectFigure(a, b);
    // Inside a path bracket the rectangle is discarded, not added to Open.
    if (InPath) {
        shape_.clear();
        return;
    }
    ApplyClip();
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_new_path(cr_);
    AppendPath(shape_);
    shape_.clear();
    bool ok = true;
    // This ROP fills black, the next fills white, and any code not listed fills with the brush,
    // all under OVER whatever Rop2 is.
    if (rop == 0x00000042)
        SetSource(0);
    else if (rop == 0x00FF0062)
        SetSource(0xFFFFFF);
    else if (rop == 0x00550009) {  // DSTINVERT
        cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
        SetSource(0xFFFFFF);
    } else if (rop == 0x005A0049) {  // PATINVERT
        cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
        ok = SetBrushSource();
    } else if (rop == 0x00AA0029) {  // destination unchanged
        ok = false;
    } else {
        ok = SetBrushSource();
    }
    if (ok) cairo_fill(cr_);
    cairo_new_path(cr_);
}

void Device::DrawBitmap(const TDibPixels& dib, double dx, double dy, double dw, double dh, double sx, double sy,
                        double sw, double sh, uint32_t rop)
{
    if (InPath) return;
    PaintBitmap(SurfaceFromDib(dib), dx, dy, dw, dh, sx, sy, sw, sh, rop, 1);
}

void Device::BlendBitmap(const TDibPixels& dib, double dx, double dy, double dw, double dh, double sx, double sy,
                         double sw, double sh, bool perPixel, int constantAlpha)
{
    // constantAlpha is clamped to 1..255 and scaled, so 128 gives about 0.502. This ROP reaches
    // PaintBitmap's default case, which draws with OVER.
    if (InPath || constantAlpha <= 0) return;
    PaintBitmap(SurfaceFromDib(dib, perPixel), dx, dy, dw, dh, sx, sy, sw, sh, 0x00CC0020,
                std::min(constantAlpha, 255) / 255.0);
}

// The matrix maps source pixels onto target pixels: dw = 100 logical units at identity with sw =
// 50 gives xx = 2, so each source pixel covers two target pixels. The translate puts source point
// (sx, sy) at the destination corner. A zero-area or non-finite mapping draws nothing.
void Device::PaintBitmap(const SurfaceRef& surface, double dx, double dy, double dw, double dh, double sx, double sy,
                         double sw, double sh, uint32_t rop, double alpha)
{
    if (!surface || !std::isfinite(sw) || !std::isfinite(sh) || sw == 0 || sh == 0) return;
    // The destination's corners in target pixels; the bitmap is mapped onto
    // the parallelogram they make.
    Point o = ToTarget({dx, dy}), px = ToTarget({dx + dw, dy}), py = ToTarget({dx, dy + dh});
    cairo_matrix_t m;
    cairo_matrix_init(&m, (px.X - o.X) / sw, (px.Y - o.Y) / sw, (py.X - o.X) / sh, (py.Y - o.Y) / sh, o.X, o.Y);
    double det = m.xx * m.yy - m.yx * m.xy;
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return;
    ApplyClip();
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    switch (rop) {
    case 0x008800C6: cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY); break;  // SRCAND
    case 0x00EE0086: cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN); break;  // SRCPAINT
    case 0x00660046: cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE); break;  // SRCINVERT
    case 0x00AA0029: return;  // destination unchanged
    default: break;
    }
    // Save and restore undo the transform and the source-rectangle clip. The clip keeps the padded
    // edges of the image from painting beyond the source rectangle.
    cairo_save(cr_);
    cairo_transform(cr_, &m);
    cairo_translate(cr_, -sx, -sy);
    cairo_set_source_surface(cr_, surface.get(), 0, 0);
    cairo_pattern_t* pat = cairo_get_source(cr_);
    // Smooth when shrinking (a thumbnail), sharp pixels when enlarging.
    double scale = std::sqrt(std::fabs(det));
    cairo_pattern_set_filter(pat, scale < 1 ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
    cairo_rectangle(cr_, sx, sy, sw, sh);
    cairo_clip(cr_);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
}

// Empty when no decoder is set or decoding fails; otherwise the pixels become an opaque surface.
SurfaceRef Device::DecodePattern(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize)
{
    TDibPixels pixels;
    if (!Dib || !Dib(info, infoSize, bits, bitsSize, pixels)) return {};
    return SurfaceFromDib(pixels);
}

}  // namespace mf
