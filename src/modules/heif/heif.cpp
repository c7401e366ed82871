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

// The luma and chroma weights of a matrix, false for one we leave to the
// library.
bool MatrixWeights(int matrix, float& kr, float& kb)
{
    switch (matrix) {
    case heif_matrix_coefficients_ITU_R_BT_709_5: kr = 0.2126f, kb = 0.0722f; return true;
    case heif_matrix_coefficients_unspecified:
    case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
    case heif_matrix_coefficients_ITU_R_BT_601_6: kr = 0.299f, kb = 0.114f; return true;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance: kr = 0.2627f, kb = 0.0593f; return true;
    default: return false;
    }
}

// The decoded picture's own planes (8-bit Y'CbCr or grey), reduced by
// factor x factor boxes and turned into B, G, R rows: the library's
// full-size RGB copy is never made. False, with nothing delivered, for a
// picture in any other form.
bool DeliverPlanes(const heif_image* image, int factor, TCodecSink& sink)
{
    const heif_colorspace space = heif_image_get_colorspace(image);
    const heif_chroma chroma = heif_image_get_chroma_format(image);
    const bool grey = space == heif_colorspace_monochrome || chroma == heif_chroma_monochrome;
    if (!grey &&
        (space != heif_colorspace_YCbCr ||
         (chroma != heif_chroma_420 && chroma != heif_chroma_422 && chroma != heif_chroma_444)))
        return false;
    const int width = heif_image_get_width(image, heif_channel_Y),
              height = heif_image_get_height(image, heif_channel_Y);
    if (width < 1 || height < 1 || heif_image_get_bits_per_pixel_range(image, heif_channel_Y) != 8) return false;
    int yStride = 0, cbStride = 0, crStride = 0;
    const uint8_t* yPlane = heif_image_get_plane_readonly(image, heif_channel_Y, &yStride);
    const uint8_t *cbPlane = nullptr, *crPlane = nullptr;
    int cw = 0, ch = 0;
    const int sx = chroma == heif_chroma_444 ? 0 : 1, sy = chroma == heif_chroma_420 ? 1 : 0;
    if (!yPlane) return false;
    if (!grey) {
        if (heif_image_get_bits_per_pixel_range(image, heif_channel_Cb) != 8 ||
            heif_image_get_bits_per_pixel_range(image, heif_channel_Cr) != 8)
            return false;
        cbPlane = heif_image_get_plane_readonly(image, heif_channel_Cb, &cbStride);
        crPlane = heif_image_get_plane_readonly(image, heif_channel_Cr, &crStride);
        cw = std::min(heif_image_get_width(image, heif_channel_Cb), heif_image_get_width(image, heif_channel_Cr));
        ch = std::min(heif_image_get_height(image, heif_channel_Cb), heif_image_get_height(image, heif_channel_Cr));
        if (!cbPlane || !crPlane || cw < 1 || ch < 1) return false;
    }
    // The matrix and range the library would convert with (the image's
    // own, set by the decoder from its stream, or the file's).
    int matrix = heif_matrix_coefficients_ITU_R_BT_601_6;
    bool fullRange = true;
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_get_nclx_color_profile(image, &nclx).code == heif_error_Ok && nclx) {
        matrix = nclx->matrix_coefficients;
        fullRange = nclx->full_range_flag != 0;
        heif_nclx_color_profile_free(nclx);
    }
    float kr = 0, kb = 0;
    const bool identity = matrix == heif_matrix_coefficients_RGB_GBR;
    if (!grey && !identity && !MatrixWeights(matrix, kr, kb)) return false;
    const float kg = 1 - kr - kb;
    const float crR = 2 * (1 - kr), cbB = 2 * (1 - kb), cbG = 2 * kb * (1 - kb) / kg, crG = 2 * kr * (1 - kr) / kg;
    const float yScale = fullRange ? 1.f : 255.f / 219.f, yOffset = fullRange ? 0.f : 16.f;
    const float cScale = fullRange ? 1.f : 255.f / 224.f;

    const int outW = (width + factor - 1) / factor, outH = (height + factor - 1) / factor;
    sink.Begin(outW, outH);
    const size_t columns = static_cast<size_t>(outW);
    std::vector<uint32_t> ySum(columns), cbSum(columns), crSum(columns), cCount(columns);
    auto clamp = [](float v) { return uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : int(v + 0.5f)); };
    for (int y = 0; y < outH; ++y) {
        const int y0 = y * factor, y1 = std::min(y0 + factor, height);
        std::fill(ySum.begin(), ySum.end(), 0);
        for (int row = y0; row < y1; ++row) {
            const uint8_t* src = yPlane + size_t(row) * size_t(yStride);
            for (int x = 0, at = 0; x < outW; ++x) {
                const int end = std::min(at + factor, width);
                uint32_t sum = 0;
                for (; at < end; ++at) sum += src[at];
                ySum[size_t(x)] += sum;
            }
        }
        if (!grey) {
            std::fill(cbSum.begin(), cbSum.end(), 0);
            std::fill(crSum.begin(), crSum.end(), 0);
            std::fill(cCount.begin(), cCount.end(), 0);
            const int c0 = std::min(y0 >> sy, ch - 1), c1 = std::min(((y1 - 1) >> sy) + 1, ch);
            for (int row = c0; row < c1; ++row) {
                const uint8_t* cb = cbPlane + size_t(row) * size_t(cbStride);
                const uint8_t* cr = crPlane + size_t(row) * size_t(crStride);
                for (int x = 0; x < outW; ++x) {
                    const int x0 = x * factor, x1 = std::min(x0 + factor, width);
                    const int a = std::min(x0 >> sx, cw - 1), b = std::min(((x1 - 1) >> sx) + 1, cw);
                    uint32_t sb = 0, sr = 0;
                    for (int i = a; i < b; ++i) sb += cb[i], sr += cr[i];
                    cbSum[size_t(x)] += sb, crSum[size_t(x)] += sr, cCount[size_t(x)] += uint32_t(b - a);
                }
            }
        }
        uint8_t* out = sink.Row(y);
        for (int x = 0; x < outW; ++x, out += 3) {
            const uint32_t count = uint32_t(std::min(factor, width - x * factor) * (y1 - y0));
            const float luma = (float(ySum[size_t(x)]) / float(count) - yOffset) * yScale;
            if (grey) {
                out[0] = out[1] = out[2] = clamp(luma);
                continue;
            }
            const float n = float(std::max<uint32_t>(cCount[size_t(x)], 1));
            const float cb = float(cbSum[size_t(x)]) / n, cr = float(crSum[size_t(x)]) / n;
            if (identity) {
                // G, B, R in the Y, Cb, Cr planes.
                out[0] = clamp((cb - yOffset) * yScale), out[1] = clamp(luma), out[2] = clamp((cr - yOffset) * yScale);
                continue;
            }
            const float u = (cb - 128) * cScale, v = (cr - 128) * cScale;
            out[0] = clamp(luma + cbB * u);
            out[1] = clamp(luma - cbG * u - crG * v);
            out[2] = clamp(luma + crR * v);
        }
    }
    return true;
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

    // A picture larger than the target needs is reduced by whole boxes,
    // keeping at least twice the target (wantW x wantH).
    int factor = 1;
    if (wantW < w || wantH < h) factor = std::max(1, std::min(w / std::max(wantW, 1), h / std::max(wantH, 1)));

    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    std::unique_ptr<heif_decoding_options, TOptionsFree> options(heif_decoding_options_alloc());
    if (!options) codecglue::OutOfResources();
    options->convert_hdr_to_8bit = 1;
    // The decoded picture is ours even when the library reports an error.
    auto decode = [&](heif_colorspace space, heif_chroma chroma) {
        heif_image* decoded = nullptr;
        const heif_error error =
            Guarded([&] { return heif_decode_image(handle, &decoded, space, chroma, options.get()); });
        TImage owned(decoded);
        Check(error);
        if (!owned) codecglue::Fail("The HEIF picture could not be decoded");
        return owned;
    };
    // 8-bit planes without alpha are reduced from the codec's own planes
    // when they are in a form we convert (else, rarely, decoded again);
    // anything else goes through the library's conversion.
    if (factor > 1 && !alpha && heif_image_handle_get_luma_bits_per_pixel(handle) == 8 &&
        heif_image_handle_get_chroma_bits_per_pixel(handle) <= 8) {
        TImage planes = decode(heif_colorspace_YCbCr, heif_chroma_undefined);
        if (DeliverPlanes(planes.get(), factor, sink)) return;
    }
    TImage image = decode(heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    const heif_image* decoded = image.get();
    const int dw = heif_image_get_width(decoded, heif_channel_interleaved);
    const int dh = heif_image_get_height(decoded, heif_channel_interleaved);
    factor = 1;
    if (wantW < dw || wantH < dh) factor = std::max(1, std::min(dw / std::max(wantW, 1), dh / std::max(wantH, 1)));
    Deliver(decoded, alpha, factor, sink);
}
}  // namespace

const TCodecModuleTable* HeifModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
