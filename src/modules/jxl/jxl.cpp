// JPEG XL through libjxl. The header (size, orientation, colour profile and
// the Exif box) comes from the decoder's first events; no frame is decoded
// for it. Decode runs libjxl with its own threads and, at full size, has it
// write straight into the sink's rows. For a thumbnail much smaller than the
// picture it stops after the frame's 8x8 DC pass when the file has one
// (the flushed, upsampled DC picture) and averages k x k blocks, so that
// neither the AC data nor the program's resampler has to go over every
// pixel; the result stays at least twice the target on each side.
#include "modules/jxl/jxl.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/hugebuffer.h"
#include "modules/common/glue.h"

namespace {
using codecglue::Fail;

// An Exif box larger than this is left out (a JPEG's Exif segment holds
// 64 KiB at most).
constexpr size_t kMaxExifBytes = size_t(1) << 20;
// What libjxl holds besides the pixels it hands over, per pixel of the frame
// (about 3 bytes on a 6000 x 4000 photo, lossy or lossless); a picture whose
// estimate exceeds the budget is refused before the decoder allocates.
constexpr uint64_t kLibraryBytesPerPixel = 4;

// libjxl's allocations counted against what the job has left; one over it
// is refused (libjxl then fails) and remembered, so the failure is reported
// as out of resources rather than as a damaged file.
struct TAllocationBudget {
    std::atomic<uint64_t> Used {0};
    uint64_t Limit = 0;
    std::atomic<bool> Refused {false};
};

constexpr size_t kAllocationHeader = 16;  // keeps malloc's alignment

void* BudgetAlloc(void* opaque, size_t size)
{
    auto& budget = *static_cast<TAllocationBudget*>(opaque);
    if (size > budget.Limit) {
        budget.Refused = true;
        return nullptr;
    }
    const uint64_t charge = uint64_t(size) + kAllocationHeader;
    if (budget.Used.fetch_add(charge) + charge > budget.Limit) {
        budget.Used.fetch_sub(charge);
        budget.Refused = true;
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(size + kAllocationHeader));
    if (!block) {
        budget.Used.fetch_sub(charge);
        budget.Refused = true;
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    return block + kAllocationHeader;
}

void BudgetFree(void* opaque, void* address)
{
    if (!address) return;
    auto* block = static_cast<uint8_t*>(address) - kAllocationHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    static_cast<TAllocationBudget*>(opaque)->Used.fetch_sub(uint64_t(size) + kAllocationHeader);
    std::free(block);
}

// A decoder with its memory manager (and, for Decode, its threads).
class TDecoder {
public:
    TDecoder(uint64_t memoryLimit, int threads)
    {
        budget_.Limit = memoryLimit;
        manager_.opaque = &budget_;
        manager_.alloc = BudgetAlloc;
        manager_.free = BudgetFree;
        dec_ = JxlDecoderCreate(&manager_);
        if (!dec_) codecglue::OutOfResources();
        if (threads > 1) {
            runner_ = JxlThreadParallelRunnerCreate(&manager_, size_t(threads));
            if (!runner_ || JxlDecoderSetParallelRunner(dec_, JxlThreadParallelRunner, runner_) != JXL_DEC_SUCCESS)
                Failed();
        }
    }
    ~TDecoder()
    {
        JxlDecoderDestroy(dec_);
        if (runner_) JxlThreadParallelRunnerDestroy(runner_);
    }
    TDecoder(const TDecoder&) = delete;
    TDecoder& operator=(const TDecoder&) = delete;

    JxlDecoder* operator*() const { return dec_; }

    // The decoder gave up: a refused allocation, or a damaged file.
    [[noreturn]] void Failed() const
    {
        if (budget_.Refused) codecglue::OutOfResources();
        Fail("The JPEG XL file is damaged; libjxl cannot decode it");
    }
    [[noreturn]] void Truncated() const
    {
        if (budget_.Refused) codecglue::OutOfResources();
        Fail("The JPEG XL file is truncated");
    }
    void Check(JxlDecoderStatus status) const
    {
        if (status != JXL_DEC_SUCCESS) Failed();
    }

    // Starts on the whole file, subscribed to events.
    void Start(const TCodecRequest& in, int events)
    {
        Check(JxlDecoderSubscribeEvents(dec_, events));
        // The program turns the thumbnail, which is cheaper than turning
        // the picture; the orientation is in the header.
        Check(JxlDecoderSetKeepOrientation(dec_, JXL_TRUE));
        Check(JxlDecoderSetUnpremultiplyAlpha(dec_, JXL_TRUE));
        Check(JxlDecoderSetInput(dec_, in.Data, in.Size));
        JxlDecoderCloseInput(dec_);
    }

    // At the colour event: an XYB-coded picture whose original colour space
    // is an ICC profile would come out in linear sRGB, which eight bits
    // cannot hold without banding; sRGB itself is asked for instead (libjxl
    // converts from XYB exactly). One with a described colour space comes
    // out in that space.
    void PreferSrgb(const JxlBasicInfo& info) const
    {
        if (info.uses_original_profile ||
            JxlDecoderGetColorAsEncodedProfile(dec_, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, nullptr) ==
                JXL_DEC_SUCCESS)
            return;
        JxlColorEncoding srgb {};
        srgb.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
        srgb.white_point = JXL_WHITE_POINT_D65;
        srgb.primaries = JXL_PRIMARIES_SRGB;
        srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
        srgb.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
        JxlDecoderSetPreferredColorProfile(dec_, &srgb);
    }

private:
    TAllocationBudget budget_;
    JxlMemoryManager manager_ {};
    JxlDecoder* dec_ = nullptr;
    void* runner_ = nullptr;
};

void CheckBasicInfo(const JxlBasicInfo& info)
{
    if (info.xsize == 0 || info.ysize == 0) Fail("The JPEG XL picture has no size");
    if (info.xsize > (1u << 24) || info.ysize > (1u << 24)) codecglue::OutOfResources();
}

bool IsSrgb(const JxlColorEncoding& c)
{
    return (c.color_space == JXL_COLOR_SPACE_RGB || c.color_space == JXL_COLOR_SPACE_GRAY) &&
        c.white_point == JXL_WHITE_POINT_D65 && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
        (c.color_space == JXL_COLOR_SPACE_GRAY || c.primaries == JXL_PRIMARIES_SRGB);
}

// The profile of the pixels Decode gives: none for sRGB, the file's own
// profile or libjxl's description of its colour space otherwise.
std::vector<uint8_t> DataProfile(JxlDecoder* dec)
{
    JxlColorEncoding encoding;
    if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) == JXL_DEC_SUCCESS &&
        IsSrgb(encoding))
        return {};
    size_t size = 0;
    if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS ||
        size == 0 || size > (size_t(64) << 20))
        return {};
    std::vector<uint8_t> icc(size);
    if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(), size) !=
        JXL_DEC_SUCCESS)
        return {};
    return icc;
}

// An "Exif" box's content: a 4-byte offset to the TIFF header, then the
// TIFF structure.
std::vector<uint8_t> ExifFromBox(const std::vector<uint8_t>& box)
{
    if (box.size() < 4) return {};
    const size_t offset = size_t(box[0]) << 24 | size_t(box[1]) << 16 | size_t(box[2]) << 8 | box[3];
    if (offset > box.size() - 4 || box.size() - 4 - offset < 8) return {};
    const uint8_t* tiff = box.data() + 4 + offset;
    if (std::memcmp(tiff, "II*\0", 4) != 0 && std::memcmp(tiff, "MM\0*", 4) != 0) return {};
    return std::vector<uint8_t>(tiff, box.data() + box.size());
}

void ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header)
{
    TDecoder dec(uint64_t(64) << 20, 1);
    TCodecRequest in;
    in.Data = data;
    in.Size = size;
    dec.Start(in, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX | JXL_DEC_FRAME);
    JxlDecoderSetDecompressBoxes(*dec, JXL_TRUE);  // a Brotli-compressed Exif box too, when libjxl can
    JxlBasicInfo info {};
    bool haveInfo = false, haveColour = false;
    std::vector<uint8_t> box;
    bool inExif = false, exifDone = false;
    // The box being filled ends at the next event.
    auto finishBox = [&] {
        if (!inExif) return;
        box.resize(box.size() - JxlDecoderReleaseBoxBuffer(*dec));
        header.Exif = ExifFromBox(box);
        inExif = false;
        exifDone = true;
    };
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(*dec);
        if (status == JXL_DEC_BASIC_INFO) {
            dec.Check(JxlDecoderGetBasicInfo(*dec, &info));
            CheckBasicInfo(info);
            haveInfo = true;
            header.Width = int(info.xsize);
            header.Height = int(info.ysize);
            header.Orientation = info.orientation >= 1 && info.orientation <= 8 ? int(info.orientation) : 1;
        } else if (status == JXL_DEC_COLOR_ENCODING) {
            dec.PreferSrgb(info);
            header.IccProfile = DataProfile(*dec);
            haveColour = true;
        } else if (status == JXL_DEC_BOX) {
            finishBox();
            JxlBoxType type;
            if (!exifDone && JxlDecoderGetBoxType(*dec, type, JXL_TRUE) == JXL_DEC_SUCCESS &&
                std::memcmp(type, "Exif", 4) == 0) {
                box.assign(4096, 0);
                dec.Check(JxlDecoderSetBoxBuffer(*dec, box.data(), box.size()));
                inExif = true;
            }
        } else if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
            const size_t used = box.size() - JxlDecoderReleaseBoxBuffer(*dec);
            if (box.size() >= kMaxExifBytes) {
                // Too large to be an Exif block worth reading: left out.
                box.clear();
                inExif = false;
                exifDone = true;
                continue;
            }
            box.resize(box.size() * 2);
            dec.Check(JxlDecoderSetBoxBuffer(*dec, box.data() + used, box.size() - used));
        } else if (status == JXL_DEC_FRAME) {
            // The header is complete; the boxes worth reading (Exif) come
            // before the code stream in the files writers make.
            finishBox();
            break;
        } else if (status == JXL_DEC_SUCCESS) {
            finishBox();
            break;
        } else if (status == JXL_DEC_NEED_MORE_INPUT) {
            if (!haveInfo || !haveColour) dec.Truncated();
            // Only boxes after the header are missing: Decode tells.
            if (inExif) box.clear(), inExif = false;
            break;
        } else if (status == JXL_DEC_ERROR) {
            if (haveInfo && haveColour) break;  // Decode reports it
            dec.Failed();
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER || status == JXL_DEC_NEED_PREVIEW_OUT_BUFFER) {
            // Not subscribed to pixels; a stray request ends the header.
            break;
        }
    }
    if (!haveInfo || !haveColour) dec.Truncated();
}

// The largest whole factor that keeps size / factor at least twice target
// (0 = whole picture) on both sides.
int ReductionFactor(uint32_t width, uint32_t height, int targetWidth, int targetHeight)
{
    if (targetWidth <= 0 || targetHeight <= 0) return 1;
    const uint64_t k =
        std::min(uint64_t(width) / (2 * uint64_t(targetWidth)), uint64_t(height) / (2 * uint64_t(targetHeight)));
    return int(std::clamp<uint64_t>(k, 1, 64));
}

int DivUp(uint32_t a, int b)
{
    return int((uint64_t(a) + uint64_t(b) - 1) / uint64_t(b));
}

// Averages factor x factor blocks of R, G, B(, A) pixels into the sink's
// B, G, R rows (the blocks at the right and bottom edges may be smaller);
// alpha is averaged with the colours weighted by it, then painted over white.
void ReduceInto(const uint8_t* pixels, size_t stride, int channels, uint32_t width, uint32_t height, int factor,
                TCodecSink& sink)
{
    const int outWidth = DivUp(width, factor), outHeight = DivUp(height, factor);
    std::vector<uint32_t> sums(size_t(outWidth) * 4);
    std::vector<uint8_t> rgba(size_t(outWidth) * 4);
    for (int oy = 0; oy < outHeight; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        const uint32_t y0 = uint32_t(oy) * uint32_t(factor), y1 = std::min(height, y0 + uint32_t(factor));
        for (uint32_t y = y0; y < y1; ++y) {
            const uint8_t* p = pixels + size_t(y) * stride;
            uint32_t x = 0;
            for (int ox = 0; ox < outWidth; ++ox) {
                uint32_t* s = &sums[size_t(ox) * 4];
                const uint32_t x1 = std::min(width, x + uint32_t(factor));
                if (channels == 3) {
                    for (; x < x1; ++x, p += 3) s[0] += p[0], s[1] += p[1], s[2] += p[2];
                } else {
                    for (; x < x1; ++x, p += 4) {
                        const uint32_t a = p[3];
                        s[0] += p[0] * a, s[1] += p[1] * a, s[2] += p[2] * a, s[3] += a;
                    }
                }
            }
        }
        uint8_t* out = sink.Row(oy);
        const uint32_t rows = y1 - y0;
        for (int ox = 0; ox < outWidth; ++ox) {
            const uint32_t* s = &sums[size_t(ox) * 4];
            const uint32_t x0 = uint32_t(ox) * uint32_t(factor);
            const uint32_t n = rows * (std::min(width, x0 + uint32_t(factor)) - x0);
            uint8_t* o = &rgba[size_t(ox) * 4];
            if (channels == 3) {
                for (int c = 0; c < 3; ++c) o[c] = uint8_t((s[c] + n / 2) / n);
                o[3] = 255;
            } else if (s[3] == 0) {
                o[0] = o[1] = o[2] = o[3] = 0;
            } else {
                for (int c = 0; c < 3; ++c) o[c] = uint8_t((uint64_t(s[c]) + s[3] / 2) / s[3]);
                o[3] = uint8_t((s[3] + n / 2) / n);
            }
        }
        codecglue::RgbaOnWhite(rgba.data(), out, size_t(outWidth));
    }
}

// R, G, B to B, G, R in place.
void SwapRedBlue(uint8_t* p, size_t count)
{
    for (size_t i = 0; i < count; ++i, p += 3) std::swap(p[0], p[2]);
}

// The sink's rows as one block that libjxl can write top-down: rows at one
// stride (libjxl aligns its rows to a multiple of the alignment we give, so
// the stride itself serves), either top row first or bottom row first
// (bitmaps stored bottom-up), which Flip puts right afterwards.
struct TSinkBlock {
    uint8_t* Base = nullptr;  // the first row in memory
    size_t Stride = 0;
    bool BottomUp = false;
};

TSinkBlock SinkBlock(TCodecSink& sink, int width, int height)
{
    TSinkBlock block;
    uint8_t* top = sink.Row(0);
    if (height == 1) return {top, size_t(width) * 3, false};
    const ptrdiff_t step = sink.Row(1) - top;
    const ptrdiff_t stride = step < 0 ? -step : step;
    if (stride < ptrdiff_t(width) * 3) return block;
    for (int y = 2; y < height; ++y)
        if (sink.Row(y) != top + ptrdiff_t(y) * step) return block;
    block.BottomUp = step < 0;
    block.Base = block.BottomUp ? sink.Row(height - 1) : top;
    block.Stride = size_t(stride);
    return block;
}

// libjxl's R, G, B rows, written top-down into the block, to the sink's
// B, G, R in its own row order.
void FinishBlock(const TSinkBlock& block, uint32_t width, uint32_t height)
{
    if (!block.BottomUp) {
        for (uint32_t y = 0; y < height; ++y) SwapRedBlue(block.Base + y * block.Stride, width);
        return;
    }
    for (uint32_t y = 0; y < height / 2; ++y) {
        uint8_t* a = block.Base + y * block.Stride;
        uint8_t* b = block.Base + (height - 1 - y) * block.Stride;
        for (uint32_t x = 0; x < width; ++x, a += 3, b += 3) {
            const uint8_t r = a[0], g = a[1], bl = a[2];
            a[0] = b[2], a[1] = b[1], a[2] = b[0];
            b[0] = bl, b[1] = g, b[2] = r;
        }
    }
    if (height % 2) SwapRedBlue(block.Base + (height / 2) * block.Stride, width);
}

void Decode(const TCodecRequest& request, TCodecSink& sink)
{
    TDecoder dec(sink.MemoryLeft(), std::max(sink.Threads(), 1));
    dec.Start(request,
              JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FRAME_PROGRESSION |
                  JXL_DEC_FULL_IMAGE);
    JxlBasicInfo info {};
    bool haveInfo = false;
    int factor = 1;
    bool lastFrame = true;
    JxlPixelFormat format {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    // The whole picture from libjxl, when it does not go straight into the
    // sink (alpha, a reduction, rows the decoder cannot write).
    std::vector<uint8_t, THugePageAllocator<uint8_t>> pixels;
    size_t stride = 0;
    TSinkBlock block;
    bool begun = false;

    // The pixels libjxl wrote, into the sink's rows.
    auto deliver = [&](int reduction) {
        if (block.Base) {
            FinishBlock(block, info.xsize, info.ysize);
        } else if (reduction > 1) {
            sink.Begin(DivUp(info.xsize, reduction), DivUp(info.ysize, reduction));
            ReduceInto(pixels.data(), stride, int(format.num_channels), info.xsize, info.ysize, reduction, sink);
        } else {
            if (!begun) sink.Begin(int(info.xsize), int(info.ysize));
            for (uint32_t y = 0; y < info.ysize; ++y) {
                const uint8_t* row = pixels.data() + y * stride;
                if (format.num_channels == 4)
                    codecglue::RgbaOnWhite(row, sink.Row(int(y)), info.xsize);
                else
                    codecglue::RgbToBgr(row, sink.Row(int(y)), info.xsize);
            }
        }
    };

    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(*dec);
        if (status == JXL_DEC_BASIC_INFO) {
            dec.Check(JxlDecoderGetBasicInfo(*dec, &info));
            CheckBasicInfo(info);
            haveInfo = true;
            if (info.alpha_bits > 0) format.num_channels = 4;
            factor = ReductionFactor(info.xsize, info.ysize, request.TargetWidth, request.TargetHeight);
            // Our rows, libjxl's own planes, and its picture when it does
            // not write into our rows.
            const uint64_t outBytes = factor > 1 ? 0 : 3;
            const uint64_t bufferBytes = factor > 1 || format.num_channels == 4 ? format.num_channels : 0;
            if (!codecglue::Fits(sink, info.xsize, info.ysize, outBytes + bufferBytes + kLibraryBytesPerPixel))
                codecglue::OutOfResources();
        } else if (status == JXL_DEC_COLOR_ENCODING) {
            dec.PreferSrgb(info);
        } else if (status == JXL_DEC_FRAME) {
            JxlFrameHeader frame;
            dec.Check(JxlDecoderGetFrameHeader(*dec, &frame));
            lastFrame = frame.is_last != 0;
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            if (!haveInfo) dec.Failed();
            if (factor == 1 && format.num_channels == 3) {
                sink.Begin(int(info.xsize), int(info.ysize));
                begun = true;
                block = SinkBlock(sink, int(info.xsize), int(info.ysize));
                if (block.Base) {
                    format.align = block.Stride;
                    dec.Check(JxlDecoderSetImageOutBuffer(*dec, &format, block.Base, block.Stride * info.ysize));
                    continue;
                }
            }
            size_t bytes = 0;
            format.align = 0;
            dec.Check(JxlDecoderImageOutBufferSize(*dec, &format, &bytes));
            stride = size_t(info.xsize) * format.num_channels;
            if (bytes < stride * info.ysize) dec.Failed();
            pixels.resize(bytes);
            // A flushed pass may leave pixels out; they stay blank, not
            // whatever the heap held.
            if (!THugePageAllocator<uint8_t>::FreshBlockIsZero(bytes)) std::fill(pixels.begin(), pixels.end(), 0);
            dec.Check(JxlDecoderSetImageOutBuffer(*dec, &format, pixels.data(), bytes));
        } else if (status == JXL_DEC_FRAME_PROGRESSION) {
            // The 8x8 DC pass of a single-frame picture, upsampled by the
            // flush, is as good as the whole picture once blocks of eight
            // or more are averaged.
            if (factor >= 8 && lastFrame && JxlDecoderGetIntendedDownsamplingRatio(*dec) <= 8 && !pixels.empty() &&
                JxlDecoderFlushImage(*dec) == JXL_DEC_SUCCESS) {
                deliver(factor);
                return;
            }
        } else if (status == JXL_DEC_FULL_IMAGE) {
            // The first frame of an animation is the picture.
            deliver(factor);
            return;
        } else if (status == JXL_DEC_SUCCESS) {
            // The code stream ended without a frame to show.
            dec.Failed();
        } else if (status == JXL_DEC_NEED_MORE_INPUT) {
            dec.Truncated();
        } else {
            dec.Failed();
        }
    }
}
}  // namespace

const TCodecModuleTable* JpegXLModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
