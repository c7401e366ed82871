// SVG and gzip-compressed SVG through librsvg, drawn with Cairo.
//
// A vector picture has no pixels of its own: its size is its width and
// height (or its viewBox) at 96 dpi, and a thumbnail is drawn straight at
// the size wanted, so no large raster is ever made. The document is read
// from memory with no base file, so librsvg loads nothing outside it (no
// files, no URLs; only data: URLs embedded in the document itself).
#include "modules/svg/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "modules/common/glue.h"

namespace {

constexpr double kDpi = 96;
// The largest side we give a picture; a vector picture declared larger
// cannot be drawn whole anyway, and the sizes stay far from int's range.
constexpr double kMaxSide = 1 << 24;
// A thumbnail is drawn at this many times the target's size (see DrawSize).
constexpr int kTargetFactor = 1;
// The most text an SVGZ file may inflate to.
constexpr size_t kMaxText = size_t(256) << 20;
// Large pictures are drawn a band of rows at a time into a Cairo surface of
// about this many pixels (4 bytes each), then copied into the sink's rows.
constexpr int64_t kBandPixels = 1 << 22;
// Cairo's largest image surface; librsvg draws nothing wider or taller
// either (its filters work on surfaces of the viewport's size).
constexpr int kMaxDrawSide = 32767;

// Where B, G and R lie in an ARGB32 pixel, a native-endian 32-bit word.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr int kBlue = kLittleEndian ? 0 : 3;
constexpr int kStep = kLittleEndian ? -1 : 1;

struct THandleFree {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
using THandle = std::unique_ptr<RsvgHandle, THandleFree>;

struct TErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using TError = std::unique_ptr<GError, TErrorFree>;

struct TSurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct TCairoFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

[[noreturn]] void FailWith(GError* error, const char* otherwise)
{
    TError owned(error);
    std::string text = error && error->message && *error->message ? error->message : otherwise;
    // librsvg's messages end in a line break now and then.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    codecglue::Fail("The SVG document cannot be read: " + text);
}

// The text of an SVGZ file, inflated up to kMaxText bytes.
std::string Inflate(const uint8_t* data, size_t size)
{
    GConverter* converter = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    GInputStream* packed = g_memory_input_stream_new_from_data(data, gssize(size), nullptr);
    GInputStream* stream = g_converter_input_stream_new(packed, converter);
    g_object_unref(packed);
    g_object_unref(converter);
    std::string text;
    GError* error = nullptr;
    for (;;) {
        const size_t at = text.size();
        if (at >= kMaxText) {
            g_object_unref(stream);
            codecglue::OutOfResources();
        }
        text.resize(at + 65536);
        const gssize n = g_input_stream_read(stream, text.data() + at, 65536, nullptr, &error);
        if (n <= 0) {
            text.resize(at);
            break;
        }
        text.resize(at + size_t(n));
    }
    g_object_unref(stream);
    if (error) FailWith(error, "the compressed document is broken");
    return text;
}

// librsvg spends time in proportion to an feTurbulence's numOctaves, which
// it does not bound: a few thousand octaves take minutes. Beyond 24 an
// octave adds less than a float's precision, so larger counts become 24.
// Returns whether text changed.
bool BoundOctaves(std::string& text)
{
    static constexpr std::string_view kName = "numOctaves";
    bool changed = false;
    for (size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
        size_t p = at + kName.size();
        while (p < text.size() && std::strchr(" \t\r\n", text[p])) ++p;
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (p < text.size() && std::strchr(" \t\r\n", text[p])) ++p;
        if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
        ++p;
        while (p < text.size() && std::strchr(" \t\r\n+", text[p])) ++p;
        size_t end = p;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end - p > 2 || (end - p == 2 && text.compare(p, 2, "24") > 0)) {
            text.replace(p, end - p, "24");
            changed = true;
        }
    }
    return changed;
}

THandle Load(const uint8_t* data, size_t size)
{
    if (size > size_t(G_MAXSSIZE)) codecglue::OutOfResources();
    // The document's text: SVGZ inflated here, so that it can be checked.
    std::string text;
    if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
        text = Inflate(data, size);
        BoundOctaves(text);
    } else if (std::string_view(reinterpret_cast<const char*>(data), size).find("numOctaves") !=
               std::string_view::npos) {
        text.assign(reinterpret_cast<const char*>(data), size);
        if (!BoundOctaves(text)) text.clear();
    }
    if (!text.empty()) data = reinterpret_cast<const uint8_t*>(text.data()), size = text.size();
    THandle handle(rsvg_handle_new_with_flags(RSVG_HANDLE_FLAGS_NONE));
    if (!handle) codecglue::OutOfResources();
    rsvg_handle_set_dpi(handle.get(), kDpi);
    // No base file: references to files or URLs are refused by librsvg.
    GInputStream* stream = g_memory_input_stream_new_from_data(data, gssize(size), nullptr);
    GError* error = nullptr;
    const gboolean ok = rsvg_handle_read_stream_sync(handle.get(), stream, nullptr, &error);
    g_object_unref(stream);
    if (!ok) FailWith(error, "the document is not valid SVG");
    return handle;
}

// How the document is laid out: its size in pixels and how it is drawn.
struct TLayout {
    double Width = 0, Height = 0;  // the size in pixels, unrounded
    // No size, no viewBox: the drawing's own extent is the picture.
    bool FromInk = false;
};

TLayout Measure(RsvgHandle* handle)
{
    TLayout layout;
    double w = 0, h = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        layout.Width = w, layout.Height = h;
        if (!(w > 0 && h > 0)) codecglue::Fail("The SVG picture has no size");
    } else {
        // A width or height in percent (or missing) needs a viewport the
        // file does not have: the viewBox's user units are pixels then.
        gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
        RsvgLength width {}, height {};
        RsvgRectangle viewBox {};
        rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
        if (hasViewBox && viewBox.width > 0 && viewBox.height > 0) {
            layout.Width = viewBox.width, layout.Height = viewBox.height;
        } else {
            // Nothing says how large it is: the bounds of what it draws.
            RsvgRectangle ink {};
            GError* error = nullptr;
            if (!rsvg_handle_get_geometry_for_element(handle, nullptr, &ink, nullptr, &error))
                FailWith(error, "its size cannot be measured");
            if (!(ink.width > 0 && ink.height > 0)) codecglue::Fail("The SVG picture has no size");
            layout.Width = ink.width, layout.Height = ink.height;
            layout.FromInk = true;
        }
    }
    if (!(layout.Width <= kMaxSide && layout.Height <= kMaxSide)) codecglue::OutOfResources();
    return layout;
}

// The document ReadHeader parsed, kept for the Decode of the same bytes
// that follows it in a job, so that the document is parsed once. The bytes
// are compared whole: the program may hand another file in the same place.
class TParsedCache {
public:
    void Keep(const uint8_t* data, size_t size, THandle handle)
    {
        if (size > kMaxBytes) return;
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.assign(data, data + size);
        handle_ = std::move(handle);
    }
    // The handle parsed from these bytes, taken out of the cache, or null.
    THandle Take(const uint8_t* data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        THandle handle = std::move(handle_);
        const bool same = handle && bytes_.size() == size && std::memcmp(bytes_.data(), data, size) == 0;
        bytes_ = {};
        return same ? std::move(handle) : nullptr;
    }

private:
    static constexpr size_t kMaxBytes = 16u << 20;
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    THandle handle_;
};
TParsedCache parsed;

// The picture's size in whole pixels, as the header gives it.
void PixelSize(const TLayout& layout, int& width, int& height)
{
    width = std::max(1, int(std::ceil(layout.Width - 1e-9)));
    height = std::max(1, int(std::ceil(layout.Height - 1e-9)));
}

void ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header)
{
    THandle handle = Load(data, size);
    PixelSize(Measure(handle.get()), header.Width, header.Height);
    // An SVG has no orientation, EXIF block or colour profile.
    header.Orientation = 1;
    parsed.Keep(data, size, std::move(handle));
}

// The size a picture of fullWidth x fullHeight is drawn at: the full size
// without a target; with one, the target itself. Cairo's antialiasing takes
// each pixel's covered area exactly, so a vector drawn at the target has no
// aliasing left for a resampler to smooth, and the resampler passes it
// through unchanged. Drawn at twice the target and reduced, the thumbnail
// would take the chosen filter's character (with Lanczos3, within 31 dB
// PSNR of a thumbnail reduced from eight times the target, against 24 dB;
// against an exact area average it is the other way round, 27 dB against
// 35 dB) at a fifth more time per job, which the speed bar for SVG (half of
// vipsthumbnail's time) does not leave. Twice the target would fall back to
// the target alone where it does not fit in memory or in a Cairo surface.
void DrawSize(const TCodecRequest& request, const TCodecSink& sink, int fullWidth, int fullHeight, int& width,
              int& height)
{
    width = fullWidth, height = fullHeight;
    if (request.TargetWidth <= 0 || request.TargetHeight <= 0) return;
    const int64_t w = int64_t(request.TargetWidth) * kTargetFactor;
    const int64_t h = int64_t(request.TargetHeight) * kTargetFactor;
    if (w <= kMaxDrawSide && h <= kMaxDrawSide && codecglue::Fits(sink, uint64_t(w), uint64_t(h), 3 + 4)) {
        width = int(w), height = int(h);
    } else {
        width = request.TargetWidth, height = request.TargetHeight;
    }
}

void Decode(const TCodecRequest& request, TCodecSink& sink)
{
    THandle handle = parsed.Take(request.Data, request.Size);
    if (!handle) handle = Load(request.Data, request.Size);
    const TLayout layout = Measure(handle.get());
    int fullWidth = 0, fullHeight = 0;
    PixelSize(layout, fullWidth, fullHeight);
    int width = 0, height = 0;
    DrawSize(request, sink, fullWidth, fullHeight, width, height);
    if (width > kMaxDrawSide || height > kMaxDrawSide) codecglue::OutOfResources();
    const int bandHeight = int(std::clamp<int64_t>(kBandPixels / width, 1, height));
    if (uint64_t(width) * height * 3 + uint64_t(width) * bandHeight * 4 > sink.MemoryLeft())
        codecglue::OutOfResources();
    sink.Begin(width, height);

    std::unique_ptr<cairo_surface_t, TSurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, bandHeight));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) codecglue::OutOfResources();
    // The whole picture maps onto width x height; the full-size drawing
    // (whose unrounded size may fall short of the last pixel) is scaled by
    // the same factors as its rounded size.
    const double sx = double(width) / fullWidth, sy = double(height) / fullHeight;
    for (int top = 0; top < height; top += bandHeight) {
        const int rows = std::min(bandHeight, height - top);
        std::unique_ptr<cairo_t, TCairoFree> cr(cairo_create(surface.get()));
        // Alpha over white: the drawing is painted on a white ground.
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
        cairo_translate(cr.get(), 0, -top);
        GError* error = nullptr;
        gboolean ok;
        if (layout.FromInk) {
            const RsvgRectangle viewport {0, 0, layout.Width * sx, layout.Height * sy};
            ok = rsvg_handle_render_element(handle.get(), cr.get(), nullptr, &viewport, &error);
        } else {
            cairo_scale(cr.get(), sx, sy);
            const RsvgRectangle viewport {0, 0, layout.Width, layout.Height};
            ok = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error);
        }
        if (!ok) FailWith(error, "it cannot be drawn");
        if (cairo_status(cr.get()) == CAIRO_STATUS_NO_MEMORY) codecglue::OutOfResources();
        cr.reset();
        cairo_surface_flush(surface.get());
        const uint8_t* pixels = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        // On an opaque ground A is 255: the colour bytes are the pixel.
        for (int y = 0; y < rows; ++y) {
            const uint8_t* from = pixels + size_t(y) * stride;
            uint8_t* to = sink.Row(top + y);
            for (int x = 0; x < width; ++x, from += 4, to += 3)
                to[0] = from[kBlue], to[1] = from[kBlue - kStep], to[2] = from[kBlue - 2 * kStep];
        }
    }
}

}  // namespace

const TCodecModuleTable* SvgModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
