// HEIF (HEIC) and AVIF through libheif, which decodes HEVC with libde265
// and AV1 with dav1d or aom, and applies the file's own transform boxes
// (crop, rotation, mirror), so the picture comes out as it is to be shown.
//
// For a thumbnail, the file's own thumbnail image serves when it keeps at
// least twice the target on each side; otherwise the primary image is
// decoded and, when it is much larger than needed, reduced by an integer
// box filter while its rows are copied, so that the job never holds the
// full-size picture a second time.
#include "modules/heif/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "modules/common/glue.h"
#include "modules/heif/canvas.h"

namespace {

struct TContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
    void operator()(const heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
    void operator()(const heif_image* i) const { heif_image_release(i); }
};
struct TOptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using TContext = std::unique_ptr<heif_context, TContextFree>;
using THandle = std::unique_ptr<const heif_image_handle, THandleFree>;
using TImage = std::unique_ptr<const heif_image, TImageFree>;

// The largest side the library accepts in a file's declared sizes (image,
// grid, tiles): no real picture is larger, and a claim above it is refused
// before anything is allocated for it.
constexpr int kMaxSide = 1 << 16;

// Bytes per pixel while the library decodes: the codec's planes (up to
// 4:4:4 with alpha at 16 bits) and the interleaved copy it converts them to.
constexpr uint64_t kLibraryBytesPerPixel = 12;

// The library's error in our style; its allocation failures are the job's.
void Check(const heif_error& error)
{
    if (error.code == heif_error_Ok) return;
    if (error.code == heif_error_Memory_allocation_error) codecglue::OutOfResources();
    std::string what = error.message && *error.message ? error.message : "The HEIF file is damaged";
    if (!what.empty()) what[0] = char(std::toupper(static_cast<unsigned char>(what[0])));
    codecglue::Fail(what);
}

// The library's memory comes from operator new; a failure is the job's.
template <typename F> auto Guarded(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        codecglue::OutOfResources();
    }
}

TContext OpenContext(const uint8_t* data, size_t size)
{
    TContext ctx(heif_context_alloc());
    if (!ctx) codecglue::OutOfResources();
    heif_context_set_maximum_image_size_limit(ctx.get(), kMaxSide);
    Check(Guarded([&] { return heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr); }));
    return ctx;
}

THandle PrimaryHandle(heif_context* ctx)
{
    heif_image_handle* handle = nullptr;
    Check(heif_context_get_primary_image_handle(ctx, &handle));
    THandle owned(handle);
    if (heif_image_handle_get_width(handle) < 1 || heif_image_handle_get_height(handle) < 1)
        codecglue::Fail("The HEIF picture has no size");
    return owned;
}

// The TIFF structure of the image's first "Exif" block: the block starts
// with the offset of the TIFF header after its own four bytes.
std::vector<uint8_t> ExifOf(const heif_image_handle* handle)
{
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return {};
    const size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size < 4 + 8 || size > (size_t(64) << 20)) return {};
    std::vector<uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
    const uint32_t offset = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
    if (offset > size - 4 - 8) return {};
    const uint8_t* tiff = block.data() + 4 + offset;
    if (std::memcmp(tiff, "II*\0", 4) != 0 && std::memcmp(tiff, "MM\0*", 4) != 0) return {};
    return std::vector<uint8_t>(tiff, static_cast<const uint8_t*>(block.data()) + size);
}

std::vector<uint8_t> IccOf(const heif_image_handle* handle)
{
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > (size_t(64) << 20)) return {};
    std::vector<uint8_t> icc(size);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return {};
    return icc;
}

void ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header)
{
    TContext ctx = OpenContext(data, size);
    THandle primary = PrimaryHandle(ctx.get());
    header.Width = heif_image_handle_get_width(primary.get());
    header.Height = heif_image_handle_get_height(primary.get());
    // The library turns the picture by the file's transform boxes; an Exif
    // orientation beside them is not to be applied again.
    header.Orientation = 1;
    Guarded([&] {
        header.Exif = ExifOf(primary.get());
        header.IccProfile = IccOf(primary.get());
    });
}

// The smallest of the primary image's thumbnails that keeps at least
// wantW x wantH and the primary's proportions (within a pixel); none when no
// thumbnail will do.
THandle ThumbnailFor(const heif_image_handle* primary, int wantW, int wantH)
{
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    if (count < 1) return {};
    std::vector<heif_item_id> ids(size_t(std::min(count, 64)));
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), int(ids.size()));
    const int64_t pw = heif_image_handle_get_width(primary), ph = heif_image_handle_get_height(primary);
    THandle best;
    int64_t bestArea = 0;
    for (int i = 0; i < listed; ++i) {
        heif_image_handle* h = nullptr;
        if (heif_image_handle_get_thumbnail(primary, ids[size_t(i)], &h).code != heif_error_Ok || !h) continue;
        THandle thumb(h);
        const int64_t w = heif_image_handle_get_width(h), ht = heif_image_handle_get_height(h);
        if (w < wantW || ht < wantH || w > pw || ht > ph) continue;
        // w / ht == pw / ph, give or take the rounding of either side.
        if (std::abs(w * ph - ht * pw) > std::max(pw, ph)) continue;
        if (!best || w * ht < bestArea) {
            bestArea = w * ht;
            best = std::move(thumb);
        }
    }
    return best;
}

// Rows of the decoded interleaved picture (RGB or RGBA, 8 bits) into the
// sink, reduced by factor x factor boxes (the last ones partial).
void Deliver(const heif_image* image, bool alpha, int factor, TCodecSink& sink)
{
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    if (!plane || width < 1 || height < 1 || stride < width * (alpha ? 4 : 3))
        codecglue::Fail("The HEIF picture could not be decoded");
    const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(const_cast<heif_image*>(image));
    const int outW = (width + factor - 1) / factor, outH = (height + factor - 1) / factor;
    sink.Begin(outW, outH);
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> rgba;
    std::vector<uint32_t> sums;
    if (factor > 1) {
        rgba.resize(size_t(outW) * size_t(channels));
        sums.resize(size_t(outW) * size_t(channels));
    }
    for (int y = 0; y < outH; ++y) {
        uint8_t* out = sink.Row(y);
        const uint8_t* row = plane;
        if (factor == 1) {
            row = plane + size_t(y) * size_t(stride);
        } else {
            // The mean of each box; a colour is weighed by its alpha, so
            // that the colour under a transparent pixel does not bleed.
            std::fill(sums.begin(), sums.end(), 0);
            const int y0 = y * factor, y1 = std::min(y0 + factor, height);
            for (int sy = y0; sy < y1; ++sy) {
                const uint8_t* src = plane + size_t(sy) * size_t(stride);
                for (int x = 0; x < outW; ++x) {
                    const int x0 = x * factor, x1 = std::min(x0 + factor, width);
                    uint32_t* s = sums.data() + size_t(x) * size_t(channels);
                    const uint8_t* p = src + size_t(x0) * size_t(channels);
                    if (alpha) {
                        for (int sx = x0; sx < x1; ++sx, p += 4) {
                            const uint32_t a = premultiplied ? 255 : p[3];
                            s[0] += p[0] * a, s[1] += p[1] * a, s[2] += p[2] * a, s[3] += p[3];
                        }
                    } else {
                        for (int sx = x0; sx < x1; ++sx, p += 3) s[0] += p[0], s[1] += p[1], s[2] += p[2];
                    }
                }
            }
            for (int x = 0; x < outW; ++x) {
                const uint32_t count = uint32_t(std::min(factor, width - x * factor) * (y1 - y0));
                const uint32_t* s = sums.data() + size_t(x) * size_t(channels);
                uint8_t* d = rgba.data() + size_t(x) * size_t(channels);
                if (alpha) {
                    const uint32_t weight = premultiplied ? 255 * count : s[3];
                    d[3] = uint8_t((s[3] + count / 2) / count);
                    for (int c = 0; c < 3; ++c) d[c] = weight ? uint8_t((s[c] + weight / 2) / weight) : 0;
                } else {
                    for (int c = 0; c < 3; ++c) d[c] = uint8_t((s[c] + count / 2) / count);
                }
            }
            row = rgba.data();
        }
        if (!alpha) {
            codecglue::RgbToBgr(row, out, size_t(outW));
        } else if (!premultiplied) {
            codecglue::RgbaOnWhite(row, out, size_t(outW));
        } else {
            // Premultiplied colour over white: c + (255 - a).
            for (int x = 0; x < outW; ++x, row += 4, out += 3) {
                const unsigned white = 255u - row[3];
                out[0] = uint8_t(std::min(255u, row[2] + white));
                out[1] = uint8_t(std::min(255u, row[1] + white));
                out[2] = uint8_t(std::min(255u, row[0] + white));
            }
        }
    }
}

void Decode(const TCodecRequest& request, TCodecSink& sink)
{
    TContext ctx = OpenContext(request.Data, request.Size);
    THandle primary = PrimaryHandle(ctx.get());
    const int fullW = heif_image_handle_get_width(primary.get());
    const int fullH = heif_image_handle_get_height(primary.get());
    // What the thumbnail needs: twice the target, or the whole picture.
    int wantW = fullW, wantH = fullH;
    if (request.TargetWidth > 0 && request.TargetHeight > 0) {
        wantW = int(std::min<int64_t>(fullW, 2 * int64_t(request.TargetWidth)));
        wantH = int(std::min<int64_t>(fullH, 2 * int64_t(request.TargetHeight)));
    }
    THandle source = (wantW < fullW || wantH < fullH) ? ThumbnailFor(primary.get(), wantW, wantH) : THandle();
    const heif_image_handle* handle = source ? source.get() : primary.get();
    const int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
    if (w < 1 || h < 1) codecglue::Fail("The HEIF picture has no size");
    // The library's planes and its interleaved copy, and our rows.
    if (!codecglue::Fits(sink, uint64_t(w), uint64_t(h), kLibraryBytesPerPixel + 3)) codecglue::OutOfResources();
    // A grid's or an overlay's canvas is allocated at the size its own box
    // says, which need not be the image's.
    const uint64_t canvas = LargestDerivedCanvas(request.Data, request.Size);
    if (canvas > sink.MemoryLeft() / kLibraryBytesPerPixel) codecglue::OutOfResources();
    heif_context_set_max_decoding_threads(ctx.get(), std::max(sink.Threads(), 1));

    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    std::unique_ptr<heif_decoding_options, TOptionsFree> options(heif_decoding_options_alloc());
    if (!options) codecglue::OutOfResources();
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    Check(Guarded([&] {
        return heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                                 alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    }));
    TImage image(decoded);
    if (!image) codecglue::Fail("The HEIF picture could not be decoded");
    // A decoded picture larger than the target needs is reduced by whole
    // boxes, keeping at least twice the target (wantW x wantH).
    const int dw = heif_image_get_width(decoded, heif_channel_interleaved);
    const int dh = heif_image_get_height(decoded, heif_channel_interleaved);
    int factor = 1;
    if (wantW < dw || wantH < dh) factor = std::max(1, std::min(dw / std::max(wantW, 1), dh / std::max(wantH, 1)));
    Deliver(decoded, alpha, factor, sink);
}
}  // namespace

const TCodecModuleTable* HeifModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
