#include "readers/decoders/tiffjpeg.h"

#include <algorithm>
#include <cstring>

#include "codecs/jpeg/jpegerror.h"
#include "platform/system.h"

namespace {

const JOCTET kEndOfImage[2] = {0xFF, 0xD9};

TTIFFJPEGDecoder::TStripSource* SourceOf(j_decompress_ptr cinfo)
{
    return reinterpret_cast<TTIFFJPEGDecoder::TStripSource*>(cinfo->src);
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo)
{
    auto* src = SourceOf(cinfo);
    if (!src->started) {
        src->started = true;
        if (src->size > 0) {
            src->pub.next_input_byte = src->data;
            src->pub.bytes_in_buffer = src->size;
            return TRUE;
        }
    }
    // The strip's data is used up: warn once and end the image here.
    if (!src->warned) {
        src->warned = true;
        ShowMessageBox(readermsg::WarningCaption, readermsg::JpegEndOfInput);
    }
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count)
{
    auto* src = SourceOf(cinfo);
    if (count <= 0) return;
    size_t n = size_t(count);
    while (n > src->pub.bytes_in_buffer) {
        n -= src->pub.bytes_in_buffer;
        src->pub.bytes_in_buffer = 0;
        FillInput(cinfo);
        if (src->pub.next_input_byte == kEndOfImage) return;
    }
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
}

void Attach(TTIFFJPEGDecoder::TStripSource& src, const uint8_t* data, size_t size)
{
    src.pub.init_source = InitSource;
    src.pub.fill_input_buffer = FillInput;
    src.pub.skip_input_data = SkipInput;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = TermSource;
    src.pub.next_input_byte = nullptr;
    src.pub.bytes_in_buffer = 0;
    src.data = data;
    src.size = size;
    src.started = false;
    src.warned = false;
}

// libjpeg's own message formatter (the glue's error manager blanks it).
void (*StdFormat())(j_common_ptr, char*)
{
    static jpeg_error_mgr std;
    static bool done = false;
    if (!done) {
        jpeg_std_error(&std);
        done = true;
    }
    return std.format_message;
}

// Warnings go to a message box, the first of each stream only, as libjpeg
// itself would print them; trace messages are dropped.
void EmitWarning(j_common_ptr cinfo, int level)
{
    if (level >= 0) return;
    if (cinfo->err->num_warnings++ == 0) {
        char buffer[JMSG_LENGTH_MAX] = {};
        if (cinfo->err->jpeg_message_table) StdFormat()(cinfo, buffer);
        ShowMessageBox(readermsg::WarningCaption, buffer);
    }
}

[[noreturn]] void Fail(const char* message) { throw EGraphicCompression(message); }

}  // namespace

TTIFFJPEGDecoder::TTIFFJPEGDecoder(const TImageProperties& properties) : properties_(properties) {}

TTIFFJPEGDecoder::~TTIFFJPEGDecoder() = default;

void TTIFFJPEGDecoder::BeginUnpack()
{
    jpeg_ = std::make_unique<jpegglue::TJpegDecompressor>();
    j_decompress_ptr info = jpeg_->Info();
    info->err->emit_message = EmitWarning;
    const TByteArray& sub = properties_.ChromaSubsampling;
    hSampling_ = sub.size() > 0 ? sub[0] : 1;
    vSampling_ = sub.size() > 1 ? sub[1] : 1;
    if (!properties_.JpegTableBytes.empty()) {
        Attach(source_, properties_.JpegTableBytes.data(), properties_.JpegTableBytes.size());
        info->src = &source_.pub;
        int r = jpeg_->Call([&] { return jpeg_read_header(info, FALSE); });
        if (r != JPEG_HEADER_TABLES_ONLY) Fail(readermsg::JpegBogusTables);
    }
    Attach(source_, nullptr, 0);
    info->src = &source_.pub;
}

void TTIFFJPEGDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (!jpeg_) BeginUnpack();
    j_decompress_ptr info = jpeg_->Info();
    jpeg_->Call([&] { jpeg_abort_decompress(info); });
    Attach(source_, source, packedSize > 0 ? size_t(packedSize) : 0);
    info->src = &source_.pub;
    jpeg_->Call([&] { jpeg_read_header(info, TRUE); });

    const TImageProperties& p = properties_;
    uint32_t rowsPerStrip = p.StripRows.empty()
                                ? p.PixelHeight
                                : p.StripRows[std::min<size_t>(p.StripCursor, p.StripRows.size() - 1)];
    uint32_t width = p.PixelWidth;
    uint32_t rows = std::min(rowsPerStrip, p.PixelHeight - std::min(p.RowCursor, p.PixelHeight));
    if (p.PlanarLayout == 2 && p.StripCursor + 1 >= p.StripTotal) {
        width = (width + hSampling_ - 1) / std::max<uint8_t>(hSampling_, 1);
        rows = (rows + vSampling_ - 1) / std::max<uint8_t>(vSampling_, 1);
    }
    if (info->image_width != width || info->image_height != rows) Fail(readermsg::JpegStripSize);
    int components = p.PlanarLayout == 2 ? 1 : p.SampleCount;
    if (info->num_components != components) Fail(readermsg::JpegComponents);
    if (info->data_precision != p.SampleBits) Fail(readermsg::JpegPrecision);
    if (p.PlanarLayout != 2) {
        if (info->comp_info[0].h_samp_factor != hSampling_ || info->comp_info[0].v_samp_factor != vSampling_)
            Fail(readermsg::JpegSampling);
        for (int c = 1; c < info->num_components; ++c)
            if (info->comp_info[c].h_samp_factor != 1 || info->comp_info[c].v_samp_factor != 1)
                Fail(readermsg::JpegSampling);
    } else if (info->comp_info[0].h_samp_factor != 1 || info->comp_info[0].v_samp_factor != 1) {
        Fail(readermsg::JpegSampling);
    }
    info->jpeg_color_space = p.Scheme == psYCbCr ? JCS_YCbCr : JCS_UNKNOWN;
    info->out_color_space = JCS_EXT_BGR;
    info->raw_data_out = FALSE;

    struct Finish {
        jpegglue::TJpegDecompressor& j;
        ~Finish()
        {
            try {
                j.Call([&] { jpeg_abort_decompress(j.Info()); });
            } catch (...) {
            }
        }
    } finish{*jpeg_};
    jpeg_->Call([&] { jpeg_start_decompress(info); });
    const uint32_t lineBytes = p.LineBytes;
    if (lineBytes == 0 || unpackedSize <= 0 || uint32_t(unpackedSize) % lineBytes != 0)
        Fail(readermsg::JpegFractional);
    if (uint64_t(info->output_width) * uint64_t(info->output_components) > lineBytes) Fail(readermsg::JpegStripSize);
    uint32_t lines = uint32_t(unpackedSize) / lineBytes;
    uint8_t* out = target;
    for (uint32_t i = 0; i < lines; ++i) {
        JSAMPROW row = out + size_t(i) * lineBytes;
        JDIMENSION got = jpeg_->Call([&] { return jpeg_read_scanlines(info, &row, 1); });
        if (got == 0) break;
    }
}

void TTIFFJPEGDecoder::EndUnpack() { jpeg_.reset(); }
