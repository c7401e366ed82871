/*
 * Decodes JPEG-compressed TIFF strips through libjpeg into rows of blue, green, red bytes.
 * BeginUnpack builds the decompressor, routes its messages to EmitWarning and loads any shared
 * tables stream; each Unpack aborts the previous strip's decode, points the memory source at the
 * strip, reads its header and checks size, component count, precision and sampling against the
 * layout and the block given by SetBlock, which must be set before each call. Running past a
 * strip's bytes and libjpeg warnings both go through Warn, which passes only the first one on.
 */
#include "readers/decoders/tiffjpeg.h"

#include <algorithm>
#include <cstring>

#include "codecs/jpeg/jpegerror.h"

namespace {

// libjpeg's own message formatter (the glue's error manager blanks it).
void (*StdFormat())(j_common_ptr, char*)
{
    // Filled once, so format_message is libjpeg's standard formatter rather than the glue's blank
    // one.
    static jpeg_error_mgr std;
    static bool done = false;
    if (!done) {
        jpeg_std_error(&std);
        done = true;
    }
    return std.format_message;
}

// Warnings are counted as libjpeg counts them; the first of the whole image
// goes to the warning sink (through the decoder in client_data), the rest and
// all trace messages are dropped, so that a file of many damaged strips asks
// for one click, not one per strip.
void EmitWarning(j_common_ptr cinfo, int level)
{
    // Negative levels are warnings; zero and above are trace messages.
    if (level >= 0) return;
    if (cinfo->err->num_warnings++ != 0) return;
    char buffer[JMSG_LENGTH_MAX] = {};
    if (cinfo->err->jpeg_message_table) StdFormat()(cinfo, buffer);
    // client_data is set to the decoder in BeginUnpack.
    if (auto* self = static_cast<TTIFFJPEGDecoder*>(cinfo->client_data)) self->Warn(buffer);
}

[[noreturn]] void Fail(const char* message)
{
    throw EGraphicCompression(message);
}

}  // namespace

TTIFFJPEGDecoder::TTIFFJPEGDecoder(TTIFFJPEGLayout layout, TTIFFJPEGWarningSink warn)
    : layout_(std::move(layout)), warn_(std::move(warn))
{ }

void TTIFFJPEGDecoder::Attach(const uint8_t* data, size_t size)
{
    // warned_ is reset for each attached buffer, so the end-of-data callback can report once per
    // strip, and Warn then limits that to once overall.
    source_.Attach(data, size);
    warned_ = false;
    source_.Context = this;
    source_.OnEndOfData = [](void* context) {
        auto* self = static_cast<TTIFFJPEGDecoder*>(context);
        if (self->warned_) return;
        self->warned_ = true;
        self->Warn(readermsg::JpegEndOfInput);
    };
}

void TTIFFJPEGDecoder::Warn(const char* text)
{
    if (warningShown_) return;
    warningShown_ = true;
    if (warn_) warn_(text);
}

TTIFFJPEGDecoder::~TTIFFJPEGDecoder() = default;

void TTIFFJPEGDecoder::BeginUnpack()
{
    // Called lazily from Unpack when jpeg_ is null, and again after EndUnpack.
    jpeg_ = std::make_unique<jpegglue::TJpegDecompressor>();
    j_decompress_ptr info = jpeg_->Info();
    info->err->emit_message = EmitWarning;
    info->client_data = this;
    const std::vector<uint8_t>& sub = layout_.ChromaSubsampling;
    hSampling_ = sub.size() > 0 ? sub[0] : 1;
    vSampling_ = sub.size() > 1 ? sub[1] : 1;
    if (!layout_.JpegTableBytes.empty()) {
        Attach(layout_.JpegTableBytes.data(), layout_.JpegTableBytes.size());
        info->src = &source_.pub;
        // A tables-only stream must parse as JPEG_HEADER_TABLES_ONLY; the tables it loads stay in
        // info for the abbreviated strip streams.
        int r = jpeg_->Call([&] { return jpeg_read_header(info, FALSE); });
        if (r != JPEG_HEADER_TABLES_ONLY) Fail(readermsg::JpegBogusTables);
    }
    Attach(nullptr, 0);
    info->src = &source_.pub;
}

void TTIFFJPEGDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (!jpeg_) BeginUnpack();
    j_decompress_ptr info = jpeg_->Info();
    // Resets what the previous strip left while keeping the loaded tables.
    jpeg_->Call([&] { jpeg_abort_decompress(info); });
    Attach(source, packedSize > 0 ? size_t(packedSize) : 0);
    info->src = &source_.pub;
    jpeg_->Call([&] { jpeg_read_header(info, TRUE); });

    const TTIFFJPEGLayout& t = layout_;
    uint32_t width = block_.Width;
    uint32_t rows = block_.Rows;
    // A planar image's last strip holds chroma at reduced size: width 100 with horizontal sampling
    // 2 becomes 50, and 75 rows with vertical sampling 2 become 38.
    if (t.PlanarLayout == 2 && block_.Last) {
        width = (width + hSampling_ - 1) / std::max<uint8_t>(hSampling_, 1);
        rows = (rows + vSampling_ - 1) / std::max<uint8_t>(vSampling_, 1);
    }
    if (info->image_width != width || info->image_height != rows) Fail(readermsg::JpegStripSize);
    int components = t.PlanarLayout == 2 ? 1 : t.SampleCount;
    if (info->num_components != components) Fail(readermsg::JpegComponents);
    if (info->data_precision != t.SampleBits) Fail(readermsg::JpegPrecision);
    if (t.PlanarLayout != 2) {
        if (info->comp_info[0].h_samp_factor != hSampling_ || info->comp_info[0].v_samp_factor != vSampling_)
            Fail(readermsg::JpegSampling);
        for (int c = 1; c < info->num_components; ++c)
            if (info->comp_info[c].h_samp_factor != 1 || info->comp_info[c].v_samp_factor != 1)
                Fail(readermsg::JpegSampling);
    } else if (info->comp_info[0].h_samp_factor != 1 || info->comp_info[0].v_samp_factor != 1) {
        Fail(readermsg::JpegSampling);
    }
    // RGB samples are coded as they are (what libtiff and ImageMagick write
    // for RGB pictures); YCbCr ones are turned into blue, green, red.
    info->jpeg_color_space = t.Scheme == psYCbCr         ? JCS_YCbCr
        : t.Scheme == psRGB && info->num_components == 3 ? JCS_RGB
                                                         : JCS_UNKNOWN;
    info->out_color_space = JCS_EXT_BGR;
    info->raw_data_out = FALSE;

    // Aborts the decode on every exit, including the exceptions Fail throws; errors from the abort
    // itself are swallowed, since they would otherwise escape a destructor.
    struct Finish {
        jpegglue::TJpegDecompressor& j;
        ~Finish()
        {
            try {
                j.Call([&] { jpeg_abort_decompress(j.Info()); });
            } catch (...) { }
        }
    } finish {*jpeg_};
    jpeg_->Call([&] { jpeg_start_decompress(info); });
    const uint32_t lineBytes = block_.LineBytes;
    // The unpacked size must be whole lines: 3000 bytes with LineBytes 300 gives 10 lines.
    if (lineBytes == 0 || unpackedSize <= 0 || uint32_t(unpackedSize) % lineBytes != 0) Fail(readermsg::JpegFractional);
    if (uint64_t(info->output_width) * uint64_t(info->output_components) > lineBytes) Fail(readermsg::JpegStripSize);
    uint32_t lines = uint32_t(unpackedSize) / lineBytes;
    uint8_t* out = target;
    for (uint32_t i = 0; i < lines; ++i) {
        JSAMPROW row = out + size_t(i) * lineBytes;
        JDIMENSION got = jpeg_->Call([&] { return jpeg_read_scanlines(info, &row, 1); });
        // A scanline read that returns nothing ends the strip, leaving the remaining lines as they
        // were.
        if (got == 0) break;
    }
}

void TTIFFJPEGDecoder::EndUnpack()
{
    jpeg_.reset();
}
