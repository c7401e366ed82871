// The player's device context: the state that metafile records change, and
// the drawing operations they call. EMF and WMF records both play through it.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metafile/player.h"

namespace mf {

using Colour = uint32_t;  // 0x00BBGGRR as the records store it

struct Point {
    double X = 0, Y = 0;
};

// 2-D affine map: x' = A x + C y + E, y' = B x + D y + F (the metafile
// transform's eM11, eM12, eM21, eM22, eDx, eDy).
struct Affine {
    double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;
    Point Apply(Point p) const { return {A * p.X + C * p.Y + E, B * p.X + D * p.Y + F}; }
    // This map followed by next.
    Affine Then(const Affine& n) const
    {
        return {A * n.A + B * n.C, A * n.B + B * n.D,       C * n.A + D * n.C,
                C * n.B + D * n.D, E * n.A + F * n.C + n.E, E * n.B + F * n.D + n.F};
    }
    double Scale() const;  // square root of the absolute determinant
};

// A path in device pixels.
struct PathOp {
    enum Kind : uint8_t { Move, Line, Curve, Close } K;
    Point P[3];
};
using Path = std::vector<PathOp>;

using SurfaceRef = std::shared_ptr<cairo_surface_t>;

enum PenStyle { psSolid = 0, psDash = 1, psDot = 2, psDashDot = 3, psDashDotDot = 4, psNull = 5, psInsideFrame = 6 };

struct Pen {
    uint32_t Style = psSolid;  // style, end cap, join and type bits
    double Width = 0;  // logical units; 0 is one device pixel
    bool Geometric = false;
    Colour Color = 0;
};

enum BrushStyle { bsSolid = 0, bsNull = 1, bsHatched = 2, bsPattern = 3 };

struct Brush {
    uint32_t Style = bsSolid;
    Colour Color = 0xFFFFFF;
    uint32_t Hatch = 0;
    SurfaceRef Pattern;  // bsPattern: the bitmap, repeated
};

struct Font {
    double Height = 0;  // logical; < 0 em height, > 0 cell height, 0 default
    double Escapement = 0;  // tenths of a degree, counter-clockwise
    int Weight = 400;
    bool Italic = false, Underline = false, StrikeOut = false;
    std::string Face;  // UTF-8
};

enum ObjectKind { okNone, okPen, okBrush, okFont, okPalette, okRegion };

struct Object {
    ObjectKind Kind = okNone;
    Pen P;
    Brush B;
    Font F;
    std::vector<Point> RegionRects;  // okRegion: pairs of corners, logical
};

// One term of the clipping region: the inside of a device path.
struct ClipItem {
    std::shared_ptr<const Path> Shape;  // shared by the saved states
    bool EvenOdd = false;
};

enum MapMode { mmText = 1, mmLoMetric, mmHiMetric, mmLoEnglish, mmHiEnglish, mmTwips, mmIsotropic, mmAnisotropic };

struct State {
    int Mapping = mmText;
    double WinOrgX = 0, WinOrgY = 0, WinExtX = 1, WinExtY = 1;
    double VpOrgX = 0, VpOrgY = 0, VpExtX = 1, VpExtY = 1;
    Affine World;
    Pen CurPen;
    Brush CurBrush;
    Font CurFont;
    Colour TextColor = 0, BkColor = 0xFFFFFF;
    int BkMode = 2;  // 1 transparent, 2 opaque
    int Rop2 = 13;  // R2_COPYPEN
    int PolyFill = 1;  // 1 alternate, 2 winding
    uint32_t TextAlign = 0;
    bool ClockwiseArcs = false;
    Point Cur;  // current position, logical
    std::vector<ClipItem> Clip;  // intersection of the items; empty: no clipping
};

class Device {
public:
    Device(const TPlayTarget& target, const TDibDecoder& dib);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool Ok() const;
    State S;
    // Reference device pixels → target pixels (the frame mapping for EMF,
    // identity for WMF, whose viewport is set in target pixels).
    Affine DeviceToTarget;
    double RefPxPerMmX = 96 / 25.4, RefPxPerMmY = 96 / 25.4;

    // Mapping.
    void SetMapMode(int mode);
    void Changed() { dirty_ = true; }
    const Affine& Full();  // logical → target pixels
    Point ToTarget(Point logical);

    // Objects.
    std::vector<Object> Objects;
    void CreateObject(size_t index, Object o);
    void SelectObject(uint32_t index, bool stockBit);
    void DeleteObject(uint32_t index);
    void SelectStock(uint32_t which);

    // Save/restore.
    void Save();
    void Restore(int which);

    // Clipping (rectangles in logical units, regions in device units).
    void IntersectClipRect(Point a, Point b);
    void ExcludeClipRect(Point a, Point b);
    // Rectangles given as pairs of corners in reference-device pixels;
    // mode: 1 and, 2 or, 3 xor, 4 diff, 5 copy.
    void SelectClipRects(const std::vector<Point>& corners, int mode, bool deviceUnits);
    void ResetClip() { S.Clip.clear(); }
    // Intersects the clipping region with a shape (replace: sets it).
    void AddClip(Path shape, bool evenOdd, bool replace);

    // Building shapes: the builder appends to the current figure (logical
    // coordinates, transformed now).
    void MoveTo(Point p);
    // Starts a shape that continues from the current position: inside an
    // open path it extends the path's last figure.
    void StartAt(Point cur);
    // The MoveTo record: inside a path, a new figure.
    void MoveRecord(Point p);
    void LineTo(Point p);
    void BezierTo(Point c1, Point c2, Point p);
    void CloseFigure();
    void EllipseFigure(Point a, Point b);
    // Appends an elliptical arc of the box, from angle t0 sweeping by dt
    // (radians; positive counter-clockwise on a y-down page); connect draws
    // a line from the current point, else it starts a figure.
    void ArcFigure(Point a, Point b, double t0, double dt, bool connect);
    // Angles of the radial points for Arc, Chord, Pie and ArcTo.
    void ArcAngles(Point a, Point b, Point s, Point e, double& t0, double& dt) const;
    Point ArcPoint(Point a, Point b, double t) const;
    void RoundRectFigure(Point a, Point b, double w, double h);
    void RectFigure(Point a, Point b);

    // Finishes the shape built since Begin: fills and/or strokes it, or adds
    // it to the open path.
    void Begin() { shape_.clear(); }
    void Finish(bool fill, bool stroke);

    // Paths.
    bool InPath = false;
    Path Open;
    void BeginPath()
    {
        InPath = true;
        Open.clear();
    }
    void EndPath() { InPath = false; }
    void FillPath(bool fill, bool stroke);
    void SelectClipPath(int mode);

    // Single pixel, bitmaps, text.
    void SetPixel(Point p, Colour c);
    // Draws pixels into the logical destination rectangle (x, y, w, h), from
    // the source rectangle of the bitmap (top-down pixel coordinates).
    void DrawBitmap(const TDibPixels& dib, double dx, double dy, double dw, double dh, double sx, double sy, double sw,
                    double sh, uint32_t rop);
    // Alpha blending: the bitmap's own (premultiplied) alpha when perPixel,
    // times the constant alpha (0..255).
    void BlendBitmap(const TDibPixels& dib, double dx, double dy, double dw, double dh, double sx, double sy, double sw,
                     double sh, bool perPixel, int constantAlpha);
    // Fills a logical rectangle with the brush (PatBlt), or with black or white.
    void PatBlt(Point a, Point b, uint32_t rop);
    // Draws text (UTF-8 code points one per entry of chars) at a logical
    // reference point; dx are logical advances (may be empty); options as
    // ExtTextOut's; rect (logical) for the opaque and clipped options.
    void Text(Point ref, const std::vector<uint32_t>& chars, const std::vector<double>& dx, uint32_t options,
              const Point* rect);

    const TDibDecoder& Dib;
    SurfaceRef DecodePattern(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize);

private:
    // Text, in steps: the opaque and clipping box, the font and its em size
    // in target pixels, the layout of the line, and its glyphs.
    struct TextRun;
    void TextBox(uint32_t options, const Point* rect);
    double SelectFont(const Font& font, double sy);
    void LayOutText(TextRun& run, double em, const std::vector<uint32_t>& chars, const std::vector<double>& dx,
                    double sx);
    void TextMatrix(const TextRun& run);
    void PaintText(const TextRun& run, const std::vector<uint32_t>& chars, const std::vector<double>& dx,
                   uint32_t options);

    void ApplyClip();
    void PaintBitmap(const SurfaceRef& surface, double dx, double dy, double dw, double dh, double sx, double sy,
                     double sw, double sh, uint32_t rop, double alpha);
    void SetSource(Colour c);
    bool SetBrushSource();
    void SetOperator();
    void AppendPath(const Path& p);
    void StrokeCurrent(const Pen& pen);
    Point Clamp(Point p) const;

    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    Affine full_;
    bool dirty_ = true;
    Path shape_;
    std::vector<State> saved_;
};

// Decodes a colour record value (0x00BBGGRR; palette-relative flags dropped).
inline Colour MakeColour(uint32_t v)
{
    return v & 0xFFFFFF;
}

// Code points of UTF-16LE text (surrogate pairs joined, lone halves dropped).
std::vector<uint32_t> Utf16Chars(const uint8_t* p, size_t count);
// Code points of 8-bit text in the Windows Latin-1 code page.
std::vector<uint32_t> Ansi8Chars(const uint8_t* p, size_t count);
std::string Utf8(const std::vector<uint32_t>& chars);

}  // namespace mf
