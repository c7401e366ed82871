/*
 * TJPEGImage holds a JPEG in two forms that fill each other lazily: the shared TJPEGData with the
 * file's encoded bytes and header facts, and an optional decoded TBitmap in bitmap_.
 * LoadFromStream stores the bytes and reads only the header; Decode or DecodeInto later runs
 * libjpeg with the image's settings and turns CMYK or quantized output into the bitmap's rows. A
 * picture copied from a bitmap has no bytes until EncodedBytes or SaveToStream calls Encode.
 * SetScaleShift drops a bitmap that can be decoded again, and the format record at the end
 * recognises a stream by its first three bytes.
 */
#include "codecs/jpeg/jpeg.h"

#include <algorithm>
#include <array>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/jpeg/jpegerror.h"
#include "picture/format.h"
#include "picture/metadata.h"

// Read only by the TJPEGImage constructor, so changing a field affects images created afterwards,
// not existing ones.
TJPEGDefaults JPEGDefaults;

MINIARO_DEFINE_GRAPHIC_CLASS(TJPEGImage, TGraphic)

namespace {

// Rows handed to libjpeg per call; libjpeg returns at most its own row group
// (1 to 4 rows) per call, the rest of the batch is requested again.
constexpr int kRowBatch = 16;

// The cap on the size of an encoded file we keep in memory.
constexpr uint64_t kMaxEncodedBytes = uint64_t(1) << 30;

}  // namespace

// Each output byte is 255 minus the combined ink. For example c = 100, k = 50 gives 100 * 50 / 255
// = 19, 100 + 50 - 19 = 131, so the red byte is 124. No ink (all zero) gives white, and full K
// gives black whatever the other channels hold.
void CmykToBgrRow(const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted)
{
    // XOR with 0xFF equals 255 - x, so an inverted pixel is read as its complement before the
    // formula is applied.
    const uint8_t flip = inverted ? 0xFF : 0x00;
    for (int i = 0; i < count; ++i, cmyk += 4, bgr += 3) {
        const unsigned c = cmyk[0] ^ flip, m = cmyk[1] ^ flip, y = cmyk[2] ^ flip, k = cmyk[3] ^ flip;
        // X + K - X*K/255 never exceeds 255, so the result stays in 0..255.
        bgr[2] = uint8_t(255 - (c + k - c * k / 255));
        bgr[1] = uint8_t(255 - (m + k - m * k / 255));
        bgr[0] = uint8_t(255 - (y + k - y * k / 255));
    }
}

// Tries the largest reduction first. For a 4000 x 3000 source and a 200 x 150 target the outputs
// must reach 400 x 300; at shift 3 the output is 500 x 375, so the result is 3. For a 300 x 200
// target the output must reach 600 x 400; shift 3 gives 500 and fails, shift 2 gives 1000 x 750,
// so the result is 2.
int DraftScaleShift(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight)
{
    if (sourceWidth < 1 || sourceHeight < 1 || targetWidth < 1 || targetHeight < 1) return 0;
    // Doubled in 64 bits, so targets near the int limit cannot wrap to a small or negative need.
    const int64_t needW = int64_t(targetWidth) * 2, needH = int64_t(targetHeight) * 2;
    for (int shift = 3; shift > 0; --shift) {
        // libjpeg's output size at 1 / 2^shift, rounded up as ScaledSize does.
        const int64_t step = int64_t(1) << shift;
        if ((sourceWidth + step - 1) / step >= needW && (sourceHeight + step - 1) / step >= needH) return shift;
    }
    return 0;
}

// Starts with a fresh TJPEGData whose HasBytes is false, so the image is empty until a load or
// copy.
TJPEGImage::TJPEGImage()
    : data_(std::make_shared<TJPEGData>()), quality_(JPEGDefaults.Quality), grayOutput_(JPEGDefaults.GrayOutput),
      fastMode_(JPEGDefaults.FastMode), outputDepth_(JPEGDefaults.OutputDepth),
      stepwiseDisplay_(JPEGDefaults.StepwiseDisplay), progressiveOutput_(JPEGDefaults.ProgressiveOutput),
      scaleShift_(JPEGDefaults.ScaleShift), blockSmoothing_(JPEGDefaults.BlockSmoothing)
{ }

TJPEGImage::~TJPEGImage() = default;

// Sizes come from the header, rounded up. For example Width 1001 at shift 2 gives (1001 + 3) / 4 =
// 251. Before any load both are 0 and the result is false.
bool TJPEGImage::ScaledSize(int& width, int& height) const
{
    // libjpeg's output size at 1 / 2^shift rounds up.
    const int64_t step = int64_t(1) << scaleShift_;
    width = int((data_->Width + step - 1) / step);
    height = int((data_->Height + step - 1) / step);
    return data_->HasBytes;
}

// A decoded or assigned bitmap wins over the header, so the value follows the scale of whatever
// was last decoded.
int TJPEGImage::Width() const
{
    if (bitmap_) return bitmap_->Width();
    int w, h;
    ScaledSize(w, h);
    return w;
}

int TJPEGImage::Height() const
{
    if (bitmap_) return bitmap_->Height();
    int w, h;
    ScaledSize(w, h);
    return h;
}

void TJPEGImage::SetWidth(int)
{
    throw EInvalidGraphicOperation("Cannot change the size of a JPEG image");
}

void TJPEGImage::SetHeight(int)
{
    throw EInvalidGraphicOperation("Cannot change the size of a JPEG image");
}

// Any loaded stream counts as content here, even a zero-length one, because HasBytes is set on
// every load.
bool TJPEGImage::Empty() const
{
    if (data_->HasBytes) return false;
    return !bitmap_ || bitmap_->Empty();
}

// Only a bitmap with bytes behind it is dropped. A bitmap assigned through CopyPicture has no
// bytes, so dropping it would lose the picture.
void TJPEGImage::SetScaleShift(int value)
{
    value = std::clamp(value, 0, 3);
    if (value == scaleShift_) return;
    scaleShift_ = value;
    // A bitmap decoded at the old scale is decoded again when needed.
    if (bitmap_ && data_->HasBytes) bitmap_.reset();
}

// A JPEG source shares its TJPEGData through the shared_ptr, while its bitmap is deep-copied so
// later edits of one picture's pixels do not reach the other. The self-check stops bitmap_.reset()
// from destroying the bitmap about to be copied. A bitmap source gets new data with HasBytes
// false, which makes EncodedBytes run Encode later.
void TJPEGImage::CopyPicture(const TGraphic* source)
{
    if (source && source->InheritsFrom(TJPEGImage::StaticClass())) {
        const auto& jpeg = static_cast<const TJPEGImage&>(*source);
        if (&jpeg == this) return;
        data_ = jpeg.data_;
        bitmap_.reset();
        if (jpeg.bitmap_) {
            bitmap_ = std::make_unique<TBitmap>();
            bitmap_->CopyPicture(jpeg.bitmap_.get());
        }
        NotifyChange();
        return;
    }
    if (source && source->InheritsFrom(TBitmap::StaticClass())) {
        // Encoded later, when saved.
        data_ = std::make_shared<TJPEGData>();
        bitmap_ = std::make_unique<TBitmap>();
        bitmap_->CopyPicture(source);
        NotifyChange();
        return;
    }
    TGraphic::CopyPicture(source);
}

bool TJPEGImage::CopyTo(TGraphic& dest) const
{
    if (!dest.InheritsFrom(TBitmap::StaticClass())) return TGraphic::CopyTo(dest);
    // Decode only fills bitmap_ and leaves the visible picture unchanged.
    auto* self = const_cast<TJPEGImage*>(this);  // decoding fills a cache
    self->Decode();
    static_cast<TBitmap&>(dest).CopyPicture(bitmap_.get());
    return true;
}

TBitmap* TJPEGImage::Bitmap()
{
    Decode();
    return bitmap_.get();
}

// The fast path needs no bitmap of our own yet, encoded bytes with a non-zero scaled size, a
// rectangle covering the whole target at origin, and a 24-bit target of exactly that size.
// DecodeInto with allocate false throws on any size mismatch, so these checks must all hold first.
void TJPEGImage::PaintInto(TCanvas& canvas, const TRect& rect)
{
    TBitmap& target = canvas.Bitmap();
    int w, h;
    // Fast path (the normalisation of a loaded file): the picture is drawn at
    // its own size over the whole of a 24-bit bitmap. The rows are decoded
    // straight into the target; no bitmap of our own is kept.
    if (!bitmap_ && ScaledSize(w, h) && w > 0 && h > 0 && rect.Left == 0 && rect.Top == 0 && rect.Width() == w &&
        rect.Height() == h && target.Width() == w && target.Height() == h && target.PixelEncoding() == pe24Bit) {
        DecodeInto(target, false);
        return;
    }
    Decode();
    // Without encoded bytes Decode leaves an empty bitmap, so there is nothing to draw.
    if (bitmap_->Empty()) return;
    bitmap_->PaintInto(canvas, rect);
}

// Replaces both forms before reading, so a failed read leaves an empty picture rather than the old
// one. The cap is checked before the buffer is resized.
void TJPEGImage::LoadFromStream(TStream& stream)
{
    data_ = std::make_shared<TJPEGData>();
    bitmap_.reset();
    TJPEGData& data = *data_;

    int64_t left = stream.Remaining();
    // A stream that reports a negative remainder is read as empty.
    if (left < 0) left = 0;
    if (uint64_t(left) > kMaxEncodedBytes) throw EOutOfResources(msg::OutOfResources);
    data.Bytes.resize(size_t(left));
    if (left > 0) stream.ReadBuffer(data.Bytes.data(), size_t(left));
    data.HasBytes = true;
    ReadJpegMetadata(data.Bytes.data(), data.Bytes.size(), Orientation, IccProfile);

    // A zero-length stream still sets HasBytes but leaves the sizes 0 and skips libjpeg, which
    // would fail on no data.
    if (!data.Bytes.empty()) {
        jpegglue::TJpegDecompressor d;
        d.SetSource(data.Bytes.data(), data.Bytes.size());
        j_decompress_ptr c = d.Info();
        d.Call([&] { return jpeg_read_header(c, TRUE); });
        data.Width = int(c->image_width);
        data.Height = int(c->image_height);
        data.Grayscale = c->jpeg_color_space == JCS_GRAYSCALE;
        data.Cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
        // Copied from the file, so saving after a re-encode keeps the progressive layout.
        progressiveOutput_ = d.Call([&] { return jpeg_has_multiple_scans(c); }) != 0;
    }
    NotifyChange();
}

void TJPEGImage::SaveToStream(TStream& stream)
{
    const THugeBytes& bytes = EncodedBytes();
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), bytes.size());
}

const THugeBytes& TJPEGImage::EncodedBytes()
{
    if (!data_->HasBytes) Encode();
    return data_->Bytes;
}

// bitmap_ is set even when there are no bytes, to an empty TBitmap, so later calls return at once.
void TJPEGImage::Decode()
{
    if (bitmap_) return;
    auto bmp = std::make_unique<TBitmap>();
    if (data_->HasBytes) DecodeInto(*bmp, true);
    bitmap_ = std::move(bmp);
}

void TJPEGImage::DecodeInto(TBitmap& dest, bool allocate)
{
    const THugeBytes& bytes = data_->Bytes;
    jpegglue::TJpegDecompressor d;
    d.SetSource(bytes.data(), bytes.size());
    j_decompress_ptr c = d.Info();
    d.Call([&] { return jpeg_read_header(c, TRUE); });

    // For example ScaleShift 2 asks libjpeg for 1/4 size.
    c->scale_num = 1;
    c->scale_denom = 1u << scaleShift_;
    c->do_block_smoothing = blockSmoothing_ ? TRUE : FALSE;
    c->dct_method = JDCT_FLOAT;
    c->do_fancy_upsampling = TRUE;
    c->two_pass_quantize = TRUE;
    c->dither_mode = JDITHER_FS;
    c->desired_number_of_colors = 256;

    // Four-component files decode as CMYK (libjpeg turns YCCK into CMYK) and
    // are converted to 24 bits here; libjpeg has no CMYK-to-RGB conversion.
    const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    // Adobe-marked CMYK is stored inverted, which CmykToBgrRow undoes with its inverted flag.
    const bool invertCmyk = cmyk && c->saw_Adobe_marker;
    bool quantize = false;
    if (cmyk) {
        c->out_color_space = JCS_CMYK;
    } else {
        if (grayOutput_ || c->jpeg_color_space == JCS_GRAYSCALE)
            c->out_color_space = JCS_GRAYSCALE;
        else
            c->out_color_space = JCS_EXT_BGR;  // the byte order of 24-bit rows
        // Grayscale output always goes through the quantizer, so its grey levels arrive as palette
        // indices that the lookup table below can expand.
        quantize = outputDepth_ == 8 || c->out_color_space == JCS_GRAYSCALE;
    }
    if (quantize) {
        c->quantize_colors = TRUE;
        c->desired_number_of_colors = 236;
    }
    // Fast mode overrides the quality settings made just above, so this order matters.
    if (fastMode_) {
        c->dct_method = JDCT_IFAST;
        c->two_pass_quantize = FALSE;
        c->dither_mode = JDITHER_ORDERED;
    }

    // Check the output size against the pixel budget before libjpeg starts
    // (a multi-scan file makes it read and buffer every scan at the start).
    d.Call([&] { jpeg_calc_output_dimensions(c); });
    const int w = int(c->output_width), h = int(c->output_height);
    CheckedImageBytes(w, h, 24);
    // In-place decoding cannot resize dest, so a target whose size differs from the scaled output
    // is rejected before libjpeg starts.
    if (!allocate && (dest.Width() != w || dest.Height() != h)) throw EInvalidGraphicOperation(msg::InvalidBitmap);

    Progress(psStarting, 0, "");
    d.Call([&] { return jpeg_start_decompress(c); });
    const int comps = c->output_components;

    // Palette of a quantized output, in B,G,R order per index. libjpeg's
    // colour map holds the components in output order (B,G,R for our colour
    // space), or one grey component.
    std::array<std::array<uint8_t, 3>, 256> lut {};
    std::vector<TRGBQuad> table;
    if (quantize) {
        // Clamped so a bad count cannot index past the 256-entry lookup table.
        const int n = std::clamp(c->actual_number_of_colors, 0, 256);
        table.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            TRGBQuad q;
            if (c->out_color_components == 1) {
                q.Red = q.Green = q.Blue = c->colormap[0][i];
            } else {
                q.Red = c->colormap[2][i];
                q.Green = c->colormap[1][i];
                q.Blue = c->colormap[0][i];
            }
            table[size_t(i)] = q;
            lut[size_t(i)] = {q.Blue, q.Green, q.Red};
        }
    }

    // Rows go straight into the bitmap when the library's output is its
    // layout; otherwise through a scratch buffer and a row conversion.
    const bool keepIndexed = allocate && quantize;
    if (allocate) dest.Allocate(w, h, keepIndexed ? pe8Bit : pe24Bit, table);
    const bool direct = keepIndexed || (!quantize && !cmyk);
    uint8_t* base = h > 0 ? dest.RowData(0) : nullptr;
    const ptrdiff_t pitch = dest.RowPitch();

    std::vector<uint8_t> scratch;
    // Holds one batch of library rows: 4 bytes per pixel for CMYK, or 1 index per pixel when
    // quantized.
    if (!direct) scratch.resize(size_t(w) * size_t(comps) * kRowBatch);

    JSAMPROW rows[kRowBatch];
    while (c->output_scanline < c->output_height) {
        const int y0 = int(c->output_scanline);
        // Caps the last batch, for example y0 = 96 of h = 100 gives 4 rows.
        const int n = std::min(kRowBatch, h - y0);
        for (int i = 0; i < n; ++i)
            rows[i] = direct ? base + (y0 + i) * pitch : scratch.data() + size_t(i) * size_t(w) * size_t(comps);
        const JDIMENSION got = d.Call([&] { return jpeg_read_scanlines(c, rows, JDIMENSION(n)); });
        if (got == 0) break;  // cannot happen with our source (it never suspends)
        if (!direct) {
            for (JDIMENSION i = 0; i < got; ++i) {
                const uint8_t* src = rows[i];
                uint8_t* out = base + (y0 + ptrdiff_t(i)) * pitch;
                // A set CmykConverter replaces the built-in formula with the same arguments.
                if (cmyk && CmykConverter) {
                    CmykConverter(src, out, w, invertCmyk);
                } else if (cmyk) {
                    CmykToBgrRow(src, out, w, invertCmyk);
                } else {
                    for (int x = 0; x < w; ++x, out += 3) {
                        const auto& p = lut[src[x]];
                        out[0] = p[0];
                        out[1] = p[1];
                        out[2] = p[2];
                    }
                }
            }
        }
    }
    d.Call([&] { return jpeg_finish_decompress(c); });
    Progress(psEnding, 100, "");
    // table is empty unless the output was quantized, so a 24-bit decode ends with no palette.
    if (allocate) {
        dest.MutableImage().Palette = table;
        dest.Changed();
    }
}

// Encodes bitmap_ as 24-bit BGR, through a converted copy when it has another pixel encoding. With
// no bitmap, or an empty one, the result is zero bytes with HasBytes set, and SaveToStream then
// writes nothing.
void TJPEGImage::Encode()
{
    std::vector<uint8_t> out;
    if (bitmap_ && bitmap_->Width() > 0 && bitmap_->Height() > 0) {
        const TBitmap* src = bitmap_.get();
        std::unique_ptr<TBitmap> converted;
        if (src->PixelEncoding() != pe24Bit) {
            converted = std::make_unique<TBitmap>();
            converted->CopyPicture(src);
            converted->SetPixelEncoding(pe24Bit);
            src = converted.get();
        }
        const int w = src->Width(), h = src->Height();

        jpegglue::TJpegCompressor e;
        e.SetDestination(out);
        j_compress_ptr c = e.Info();
        c->image_width = JDIMENSION(w);
        c->image_height = JDIMENSION(h);
        c->input_components = 3;
        c->in_color_space = JCS_EXT_BGR;  // the byte order of 24-bit rows
        e.Call([&] { jpeg_set_defaults(c); });
        c->dct_method = JDCT_FLOAT;
        // jpeg_set_defaults resets the quality tables, so quality must come after it. TRUE keeps
        // the tables within baseline limits.
        e.Call([&] { jpeg_set_quality(c, quality_, TRUE); });
        if (grayOutput_) {
            data_->Grayscale = true;
            // Also records the grayscale colour space in the shared data, so Grayscale() reflects
            // the saved file.
            e.Call([&] { jpeg_set_colorspace(c, JCS_GRAYSCALE); });
        }
        if (progressiveOutput_) e.Call([&] { jpeg_simple_progression(c); });
        Progress(psStarting, 0, "");
        e.Call([&] { jpeg_start_compress(c, TRUE); });
        JSAMPROW rows[kRowBatch];
        while (c->next_scanline < c->image_height) {
            const int y0 = int(c->next_scanline);
            const int n = std::min(kRowBatch, h - y0);
            // libjpeg only reads the rows it is given.
            for (int i = 0; i < n; ++i) rows[i] = const_cast<uint8_t*>(src->ConstRowData(y0 + i));
            const JDIMENSION done = e.Call([&] { return jpeg_write_scanlines(c, rows, JDIMENSION(n)); });
            // Our destination grows in memory, so libjpeg never stops early here.
            if (done == 0) break;  // cannot happen with our destination
        }
        e.Call([&] { jpeg_finish_compress(c); });
        Progress(psEnding, 100, "");
        data_->Width = w;
        data_->Height = h;
    }
    // Bytes are copied into the shared TJPEGData, so every picture sharing it through CopyPicture
    // sees them.
    data_->Bytes.assign(out.begin(), out.end());
    data_->HasBytes = true;
}

// ---------------------------------------------------------------- the format

namespace {
const TFormatRecord kJPEGRecords[] = {
    {5, TFormatStage::Registry, "jpeg", "JPEG Image File"},
    {6, TFormatStage::Registry, "jpg", "JPEG Image File"},
    {11, TFormatStage::Reader, "jfif", "JFIF images", "JPG images", fkRaster, TRelease::Keep},
    {12, TFormatStage::Reader, "jpg", "JPG images", "", fkRaster, TRelease::Keep},
    {13, TFormatStage::Reader, "jpe", "JPE images", "", fkRaster, TRelease::Keep},
    {14, TFormatStage::Reader, "jpeg", "JPEG images", "", fkRaster, TRelease::Keep},
};
const char* const kJPEGMime[] = {"image/jpeg"};
}  // namespace

// A stream is taken as JPEG when its first three bytes match the JPEG start-of-image marker.
const TFormatDescriptor kJPEGFormat = {&TJPEGImage::StaticClass, kJPEGRecords,
                                       [](TStream& s) { return StreamHasBytes(s, "\xFF\xD8\xFF", 3); }, kJPEGMime,
                                       false};
