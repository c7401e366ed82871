// Camera raw files through LibRaw (its thread-safe libraw_r).
//
// The header is LibRaw's identification of the file: the size its own
// processing gives (Fuji's turned sensors and stretched pixels included),
// left unturned, with the camera's flip handed over as the orientation.
//
// For a thumbnail the fastest picture that keeps twice the target is used:
// the preview the camera embedded (a JPEG, decoded by libjpeg at the
// smallest scale that keeps twice the target, or an RGB bitmap) when its
// proportions are the picture's; else LibRaw's half-size processing, which
// takes one pixel per 2 x 2 block of sensor cells instead of demosaicing;
// else, and for the whole picture, LibRaw's full processing with its
// defaults (those of its dcraw_emu), written straight into the sink's rows.
#include "modules/raw/raw.h"

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/glue.h"

namespace {

// LibRaw reading from our buffer, counting what it asks for beyond the end.
// The loaders read a truncated file's missing rows as zeros, some of them
// without a word; a decoder's read-ahead of a few bytes is not a truncation.
class TCountingStream final : public LibRaw_buffer_datastream {
public:
    TCountingStream(const uint8_t* data, size_t size) : LibRaw_buffer_datastream(const_cast<uint8_t*>(data), size) { }
    int read(void* ptr, size_t sz, size_t nmemb) override
    {
        const int got = LibRaw_buffer_datastream::read(ptr, sz, nmemb);
        if (got >= 0 && size_t(got) < nmemb) missing_ += (nmemb - size_t(got)) * sz;
        return got;
    }
    int get_char() override
    {
        const int c = LibRaw_buffer_datastream::get_char();
        if (c < 0) ++missing_;
        return c;
    }
    uint64_t Missing() const { return missing_; }
    void ResetMissing() { missing_ = 0; }

private:
    uint64_t missing_ = 0;
};

// More bytes than this read past the end means the file was cut short.
constexpr uint64_t kTruncatedBytes = 1024;
// What LibRaw allocates beyond the sensor data and its image while it
// processes (tables, the demosaicing tiles), and what the preview decoder
// needs beyond its rows.
constexpr uint64_t kWorkingBytes = 64u << 20;
// Preview proportions may differ this much from the picture's (previews are
// often a few sensor pixels smaller than the processed picture).
constexpr double kProportionTolerance = 0.01;

void NoMemoryMessage(void*, const char*, const char*) { }

// Stops LibRaw printing "Corrupt data near ..." to stderr; a truncation is
// found by the stream's count, other damage gives LibRaw's picture, as its
// own tools do.
void NoDataMessage(void*, const char*, const int) { }

[[noreturn]] void FailWith(int code)
{
    if (code == LIBRAW_UNSUFFICIENT_MEMORY || code == LIBRAW_TOO_BIG || code == LIBRAW_MEMPOOL_OVERFLOW)
        codecglue::OutOfResources();
    if (code == LIBRAW_FILE_UNSUPPORTED)
        codecglue::Fail("LibRaw cannot read this file (unsupported camera or not a raw file)");
    codecglue::Fail(libraw_strerror(code));
}

struct TRawFile {
    // The stream outlives LibRaw, which reads it until it is destroyed.
    std::unique_ptr<TCountingStream> Stream;
    std::unique_ptr<LibRaw> Raw;
    int Flip = 0;
};

// LibRaw with the file identified (nothing decoded), its flip kept aside
// and its own turning switched off.
TRawFile Open(const uint8_t* data, size_t size, uint64_t memoryLeft)
{
    TRawFile f;
    f.Raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
    f.Raw->set_memerror_handler(NoMemoryMessage, nullptr);
    f.Raw->set_dataerror_handler(NoDataMessage, nullptr);
    libraw_output_params_t& p = f.Raw->imgdata.params;
    p.max_raw_memory_mb = unsigned(std::clamp<uint64_t>(memoryLeft >> 20, 1, 2048));
    f.Stream = std::make_unique<TCountingStream>(data, size);
    const int code = f.Raw->open_datastream(f.Stream.get());
    if (code != LIBRAW_SUCCESS) FailWith(code);
    f.Flip = f.Raw->imgdata.sizes.flip;
    p.user_flip = 0;
    f.Stream->ResetMissing();
    return f;
}

// The size LibRaw's processing gives (unturned), from a file just opened;
// the object must be opened again to decode.
void ProcessedSize(LibRaw& raw, int& width, int& height)
{
    const int code = raw.adjust_sizes_info_only();
    if (code != LIBRAW_SUCCESS) FailWith(code);
    width = raw.imgdata.sizes.iwidth;
    height = raw.imgdata.sizes.iheight;
}

// LibRaw's flip (dcraw's bits: 1 mirror left-right, 2 mirror top-bottom,
// 4 swap the axes first) as an EXIF orientation.
int FlipToOrientation(int flip)
{
    static constexpr int kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
    return kOrientation[flip & 7];
}

void ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header)
{
    TRawFile f = Open(data, size, uint64_t(1) << 40);
    int width = 0, height = 0;
    ProcessedSize(*f.Raw, width, height);
    if (width < 1 || height < 1) codecglue::Fail("The raw picture has no size");
    header.Width = width;
    header.Height = height;
    header.Orientation = FlipToOrientation(f.Flip);
}

// Whether a w x h picture serves a thumbnail of the request: the picture's
// proportions, and at least twice the target on each side (or all of the
// picture's pixels).
bool Serves(int w, int h, int fullWidth, int fullHeight, const TCodecRequest& request)
{
    if (w < 1 || h < 1) return false;
    const double ratio = double(w) / h, full = double(fullWidth) / fullHeight;
    if (std::abs(ratio - full) > kProportionTolerance * full) return false;
    const int needW = std::min(2 * request.TargetWidth, fullWidth);
    const int needH = std::min(2 * request.TargetHeight, fullHeight);
    return w >= needW && h >= needH;
}

// ------------------------------------------------------ the JPEG preview

struct TJpegError {
    jpeg_error_mgr Pub;
    std::jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
    err->Pub.format_message(cinfo, err->Message);
    std::longjmp(err->Jump, 1);
}

void JpegNoMessage(j_common_ptr) { }

struct TJpegJob {
    const uint8_t* Data;
    size_t Size;
    const TCodecRequest* Request;
    int FullWidth, FullHeight;
    TCodecSink* Sink;
    bool Begun = false;
    // What the sink threw: an exception must not pass through libjpeg's
    // frames, so it is kept and thrown again once they are left.
    std::exception_ptr SinkError;
};

uint8_t* SinkRow(TJpegJob& job, int y) noexcept
{
    try {
        return job.Sink->Row(y);
    } catch (...) {
        job.SinkError = std::current_exception();
        return nullptr;
    }
}

// Decodes the preview into the sink at the smallest DCT scale that still
// serves the request. Returns false, with the sink untouched, when the
// preview does not serve (its proportions, its size, a colour space
// libjpeg cannot turn into RGB) or is damaged before its first row.
// Everything between setjmp and the end lives in plain C structures.
bool DecodeJpegPreview(TJpegJob& job)
{
    jpeg_decompress_struct cinfo;
    TJpegError err;
    cinfo.err = jpeg_std_error(&err.Pub);
    err.Pub.error_exit = JpegErrorExit;
    err.Pub.output_message = JpegNoMessage;
    err.Message[0] = 0;
    if (setjmp(err.Jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        // Damage after the first row: the rows already given stay, the rest
        // of the preview is unknown.
        if (job.Begun) codecglue::Fail(std::string("The embedded preview is damaged: ") + err.Message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, job.Data, static_cast<unsigned long>(job.Size));
    jpeg_read_header(&cinfo, TRUE);
    const int w = int(cinfo.image_width), h = int(cinfo.image_height);
    const bool rgb = cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB ||
        cinfo.jpeg_color_space == JCS_GRAYSCALE;
    if (!rgb || !Serves(w, h, job.FullWidth, job.FullHeight, *job.Request)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // The smallest of libjpeg's scales n/8 that keeps twice the target.
    cinfo.scale_denom = 8;
    cinfo.scale_num = 8;
    for (unsigned n = 1; n < 8; ++n) {
        const uint64_t sw = (uint64_t(w) * n + 7) / 8, sh = (uint64_t(h) * n + 7) / 8;
        if (Serves(int(sw), int(sh), job.FullWidth, job.FullHeight, *job.Request)) {
            cinfo.scale_num = n;
            break;
        }
    }
    cinfo.out_color_space = JCS_EXT_BGR;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&cinfo);
    if (!codecglue::Fits(*job.Sink, cinfo.output_width, cinfo.output_height, 3 + 1)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    bool begun = true;
    try {
        job.Sink->Begin(int(cinfo.output_width), int(cinfo.output_height));
    } catch (...) {
        job.SinkError = std::current_exception();
        begun = false;
    }
    if (!begun) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    job.Begun = true;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = SinkRow(job, int(cinfo.output_scanline));
        if (!row) {
            jpeg_destroy_decompress(&cinfo);
            return true;
        }
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The embedded preview, when the file has one that serves the request.
bool DecodePreview(TRawFile& f, int fullWidth, int fullHeight, const TCodecRequest& request, TCodecSink& sink)
{
    const libraw_thumbnail_t& t = f.Raw->imgdata.thumbnail;
    // The preview's size and length as the file states them, before LibRaw
    // reads it (its kind is known once it is read; a JPEG's size may be
    // stated only in the JPEG).
    if (t.tlength == 0 || t.tlength > request.Size) return false;
    if (t.twidth != 0 && t.theight != 0 && !Serves(t.twidth, t.theight, fullWidth, fullHeight, request)) return false;
    // LibRaw allocates a bitmap preview by its stated size (up to 16 bits
    // a sample).
    if (!codecglue::Fits(sink, std::max<int>(t.twidth, 1), std::max<int>(t.theight, 1), 6 + 3)) return false;
    if (f.Raw->unpack_thumb() != LIBRAW_SUCCESS || !t.thumb) return false;
    if (t.tformat == LIBRAW_THUMBNAIL_BITMAP && !Serves(t.twidth, t.theight, fullWidth, fullHeight, request))
        return false;
    if (t.tformat == LIBRAW_THUMBNAIL_BITMAP) {
        // 8-bit RGB or grey rows, as many as the stated length holds.
        const int colors = t.tcolors == 1 ? 1 : 3;
        if (t.tcolors != 1 && t.tcolors != 3) return false;
        const uint64_t rowBytes = uint64_t(t.twidth) * colors;
        if (rowBytes * t.theight > t.tlength) return false;
        sink.Begin(t.twidth, t.theight);
        const auto* src = reinterpret_cast<const uint8_t*>(t.thumb);
        for (int y = 0; y < t.theight; ++y, src += rowBytes) {
            uint8_t* row = sink.Row(y);
            if (colors == 3) {
                codecglue::RgbToBgr(src, row, t.twidth);
            } else {
                for (int x = 0; x < t.twidth; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = src[x];
            }
        }
        return true;
    }
    if (t.tformat != LIBRAW_THUMBNAIL_JPEG) return false;
    TJpegJob job {
        reinterpret_cast<const uint8_t*>(t.thumb), t.tlength, &request, fullWidth, fullHeight, &sink, false, {}};
    const bool done = DecodeJpegPreview(job);
    if (job.SinkError) std::rethrow_exception(job.SinkError);
    return done;
}

// ------------------------------------------------------ LibRaw's processing

// Copies LibRaw's processed 8-bit picture into the sink, straight into its
// rows when they lie at one distance from each other (a bitmap's rows do).
void DeliverProcessed(LibRaw& raw, TCodecSink& sink)
{
    int w = 0, h = 0, colors = 0, bps = 0;
    raw.get_mem_image_format(&w, &h, &colors, &bps);
    if (w < 1 || h < 1 || bps != 8 || (colors != 3 && colors != 1))
        codecglue::Fail("LibRaw gave a picture of a kind this program cannot show");
    sink.Begin(w, h);
    // Rows in one block (the sink says so) take LibRaw's copy directly.
    const ptrdiff_t pitch = sink.Pitch();
    if (colors == 3 && pitch >= 3 * ptrdiff_t(w) && pitch <= INT32_MAX) {
        const int code = raw.copy_mem_image(sink.Row(0), int(pitch), 1);
        if (code != LIBRAW_SUCCESS) FailWith(code);
        return;
    }
    int code = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
        raw.dcraw_make_mem_image(&code), LibRaw::dcraw_clear_mem);
    if (!image) FailWith(code);
    const uint8_t* src = image->data;
    for (int y = 0; y < h; ++y, src += size_t(w) * colors) {
        uint8_t* row = sink.Row(y);
        if (colors == 3) {
            codecglue::RgbToBgr(src, row, size_t(w));
        } else {
            for (int x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = src[x];
        }
    }
}

void Decode(const TCodecRequest& request, TCodecSink& sink)
{
    const uint64_t memory = sink.MemoryLeft();
    TRawFile f = Open(request.Data, request.Size, memory);
    int fullWidth = 0, fullHeight = 0;
    {
        // The processed size, on a copy of LibRaw opened for that alone.
        TRawFile sizing = Open(request.Data, request.Size, memory);
        ProcessedSize(*sizing.Raw, fullWidth, fullHeight);
    }
    if (fullWidth < 1 || fullHeight < 1) codecglue::Fail("The raw picture has no size");
    const bool reduced = request.TargetWidth > 0 && request.TargetHeight > 0;
    if (reduced && DecodePreview(f, fullWidth, fullHeight, request, sink)) return;

    libraw_output_params_t& p = f.Raw->imgdata.params;
    const libraw_image_sizes_t& s = f.Raw->imgdata.sizes;
    // Half size: one output pixel per 2 x 2 cells of a Bayer mosaic, when
    // that still serves (LibRaw drops an odd last column or row).
    if (reduced && f.Raw->imgdata.idata.filters > 1000 &&
        Serves(fullWidth / 2, fullHeight / 2, fullWidth, fullHeight, request))
        p.half_size = 1;

    // LibRaw's own allocations: the sensor data (up to four 16-bit samples
    // per cell for the raws that are not mosaics), its 4 x 16-bit image, and
    // our rows.
    const uint64_t cells = uint64_t(s.raw_width) * s.raw_height;
    const uint64_t rawBytes = cells * (f.Raw->imgdata.idata.filters != 0 ? 2 : 8);
    const int shrink = p.half_size ? 2 : 1;
    // (A picture that LibRaw stretches or turns, like Fuji's, is larger
    // than the sensor's cells once processed.)
    const uint64_t imageCells = std::max(uint64_t(s.width) * s.height, uint64_t(fullWidth) * fullHeight);
    const uint64_t imageBytes = imageCells * 8 / (uint64_t(shrink) * shrink);
    const uint64_t outBytes = uint64_t(fullWidth) * fullHeight * 3 / (uint64_t(shrink) * shrink);
    if (cells == 0 || rawBytes + imageBytes + outBytes + kWorkingBytes > memory) codecglue::OutOfResources();

    int code = f.Raw->unpack();
    if (code != LIBRAW_SUCCESS) FailWith(code);
    if (f.Stream->Missing() > kTruncatedBytes) codecglue::Fail("The raw file is truncated");
    code = f.Raw->dcraw_process();
    if (code != LIBRAW_SUCCESS) FailWith(code);
    DeliverProcessed(*f.Raw, sink);
}

}  // namespace

const TCodecModuleTable* RawModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
