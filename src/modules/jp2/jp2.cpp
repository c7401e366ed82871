// JPEG 2000 through OpenJPEG. JP2 and JPX files and bare code streams.
//
// The header is read without the library: the file's boxes (the colour
// profile in the colr box, EXIF in the "JpgTiffExif->JP2" uuid box) and the
// code stream's SIZ marker, which gives the size and tells how much the
// library will keep for itself per tile before it decodes anything. The
// library is then asked for the smallest resolution level that keeps at
// least twice the thumbnail (its "reduce"), so a thumbnail decodes only the
// low bands of the wavelet; its components (any precision, signed or not,
// subsampled) become 8-bit rows through a table per component.
#include "modules/jp2/jp2.h"

#include <openjpeg.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/glue.h"

namespace {

uint16_t Be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p)
{
    return uint64_t(Be32(p)) << 32 | Be32(p + 4);
}
constexpr uint32_t BoxType(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}
int64_t CeilDiv(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

const uint8_t kSignatureBox[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const uint8_t kExifUuid[] = {'J', 'p', 'g', 'T', 'i', 'f', 'f', 'E', 'x', 'i', 'f', '-', '>', 'J', 'P', '2'};

// One box of a JP2 file: its type and contents. The last box may be cut
// short (a truncated file); its contents then end with the file.
struct TBox {
    uint32_t Type = 0;
    const uint8_t* Data = nullptr;
    size_t Size = 0;
};

// The box at pos, moving pos past it; false at the end or on a box whose
// header does not fit.
bool NextBox(const uint8_t* data, size_t size, size_t& pos, TBox& box)
{
    if (pos > size || size - pos < 8) return false;
    uint64_t length = Be32(data + pos);
    size_t header = 8;
    if (length == 1) {
        if (size - pos < 16) return false;
        length = Be64(data + pos + 8);
        header = 16;
    } else if (length == 0) {
        length = size - pos;
    }
    if (length < header) return false;
    box.Type = Be32(data + pos + 4);
    box.Data = data + pos + header;
    box.Size = size_t(std::min<uint64_t>(length, size - pos) - header);
    pos += header + box.Size;
    return true;
}

// What the file says without decoding: where its code stream is and the
// metadata its boxes carry.
struct TLayout {
    bool Jp2 = false;  // a JP2 or JPX file, else a bare code stream
    const uint8_t* CodeStream = nullptr;
    size_t CodeStreamSize = 0;
    // Palette, component mapping or channel definition boxes: the library
    // turns the code stream's components into others.
    bool Mapped = false;
    // The palette's columns, each of which becomes a component as large as
    // the first.
    int PaletteColumns = 0;
    const uint8_t* Icc = nullptr;
    size_t IccSize = 0;
    const uint8_t* Exif = nullptr;
    size_t ExifSize = 0;
};

void ReadJp2Header(const TBox& jp2h, TLayout& layout)
{
    size_t pos = 0;
    TBox box;
    bool colour = false;
    while (NextBox(jp2h.Data, jp2h.Size, pos, box)) {
        if (box.Type == BoxType("colr")) {
            // Only the first colr box counts; methods 2 and 3
            // carry an ICC profile after the method, precedence and
            // approximation bytes.
            if (!colour && box.Size > 3 && (box.Data[0] == 2 || box.Data[0] == 3)) {
                layout.Icc = box.Data + 3;
                layout.IccSize = box.Size - 3;
            }
            colour = true;
        } else if (box.Type == BoxType("pclr") || box.Type == BoxType("cmap") || box.Type == BoxType("cdef")) {
            layout.Mapped = true;
            if (box.Type == BoxType("pclr") && box.Size >= 3) layout.PaletteColumns = box.Data[2];
        }
    }
}

TLayout ReadLayout(const uint8_t* data, size_t size)
{
    TLayout layout;
    if (size >= sizeof kSignatureBox && std::memcmp(data, kSignatureBox, sizeof kSignatureBox) == 0) {
        layout.Jp2 = true;
        size_t pos = 0;
        TBox box;
        while (NextBox(data, size, pos, box)) {
            if (box.Type == BoxType("jp2h")) {
                ReadJp2Header(box, layout);
            } else if (box.Type == BoxType("uuid") && box.Size > sizeof kExifUuid &&
                       std::memcmp(box.Data, kExifUuid, sizeof kExifUuid) == 0 && !layout.Exif) {
                layout.Exif = box.Data + sizeof kExifUuid;
                layout.ExifSize = box.Size - sizeof kExifUuid;
                // Some writers keep the APP1 segment's "Exif\0\0" in front.
                if (layout.ExifSize >= 6 && std::memcmp(layout.Exif, "Exif\0\0", 6) == 0) {
                    layout.Exif += 6;
                    layout.ExifSize -= 6;
                }
            } else if (box.Type == BoxType("jp2c")) {
                layout.CodeStream = box.Data;
                layout.CodeStreamSize = box.Size;
                break;
            }
        }
        if (!layout.CodeStream) codecglue::Fail("The JPEG 2000 file has no code stream");
    } else if (size >= 4 && Be32(data) == 0xFF4FFF51) {
        layout.CodeStream = data;
        layout.CodeStreamSize = size;
    } else {
        codecglue::Fail("This is not a JPEG 2000 file");
    }
    return layout;
}

// The code stream's SIZ marker: the reference grid, the tiles and the
// components' subsampling.
struct TSiz {
    int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
    uint64_t Tiles = 0;
    int Components = 0;
    int Dx0 = 1, Dy0 = 1;  // the first component's subsampling

    // The first component's size at a resolution reduced by 2^reduce: the
    // size the library decodes to.
    int Width(int reduce = 0) const { return int(CeilDiv(CeilDiv(X1, Dx0) - CeilDiv(X0, Dx0), int64_t(1) << reduce)); }
    int Height(int reduce = 0) const { return int(CeilDiv(CeilDiv(Y1, Dy0) - CeilDiv(Y0, Dy0), int64_t(1) << reduce)); }
};

TSiz ReadSiz(const TLayout& layout)
{
    const uint8_t* p = layout.CodeStream;
    const size_t size = layout.CodeStreamSize;
    if (size < 4 || Be32(p) != 0xFF4FFF51) codecglue::Fail("The JPEG 2000 code stream does not start with SOC and SIZ");
    const size_t length = size >= 6 ? Be16(p + 4) : 0;
    if (size < 4 + length || length < 41) codecglue::Fail("The JPEG 2000 code stream's SIZ marker is cut short");
    const uint8_t* s = p + 6;
    TSiz siz;
    siz.X1 = Be32(s + 2);
    siz.Y1 = Be32(s + 6);
    siz.X0 = Be32(s + 10);
    siz.Y0 = Be32(s + 14);
    const int64_t tileWidth = Be32(s + 18), tileHeight = Be32(s + 22);
    const int64_t tileX0 = Be32(s + 26), tileY0 = Be32(s + 30);
    siz.Components = Be16(s + 34);
    if (siz.X0 >= siz.X1 || siz.Y0 >= siz.Y1 || tileWidth == 0 || tileHeight == 0 || tileX0 > siz.X0 ||
        tileY0 > siz.Y0 || tileX0 + tileWidth <= siz.X0 || tileY0 + tileHeight <= siz.Y0)
        codecglue::Fail("The JPEG 2000 code stream's picture and tile sizes do not agree");
    if (siz.Components < 1 || siz.Components > 16384 || length != 38 + 3 * size_t(siz.Components))
        codecglue::Fail("The JPEG 2000 code stream's component count is wrong");
    for (int c = 0; c < siz.Components; ++c) {
        const uint8_t* q = s + 36 + 3 * c;
        if ((q[0] & 0x7F) >= 38 || q[1] == 0 || q[2] == 0)
            codecglue::Fail("The JPEG 2000 code stream's component sampling is wrong");
    }
    siz.Dx0 = s[37];
    siz.Dy0 = s[38];
    siz.Tiles = uint64_t(CeilDiv(siz.X1 - tileX0, tileWidth)) * uint64_t(CeilDiv(siz.Y1 - tileY0, tileHeight));
    if (siz.Tiles > 65535) codecglue::Fail("The JPEG 2000 code stream has too many tiles");
    return siz;
}

// ------------------------------------------------------------- the library

// The file in memory as an OpenJPEG input stream.
struct TReader {
    const uint8_t* Data;
    size_t Size;
    size_t Pos = 0;
};

OPJ_SIZE_T ReadBytes(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto* r = static_cast<TReader*>(user);
    if (r->Pos >= r->Size) return OPJ_SIZE_T(-1);
    count = std::min<OPJ_SIZE_T>(count, r->Size - r->Pos);
    // The library reads a tile's data whole into a fresh buffer of its own:
    // huge pages for it spare most of the page faults of filling it.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (count >= 2 * kHuge) {
        const uintptr_t from = (reinterpret_cast<uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(buffer) + count) & ~(kHuge - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    std::memcpy(buffer, r->Data + r->Pos, count);
    r->Pos += count;
    return count;
}

OPJ_OFF_T SkipBytes(OPJ_OFF_T count, void* user)
{
    auto* r = static_cast<TReader*>(user);
    if (count < 0)
        count = -OPJ_OFF_T(std::min<uint64_t>(uint64_t(-count), r->Pos));
    else
        count = OPJ_OFF_T(std::min<uint64_t>(uint64_t(count), r->Size - r->Pos));
    r->Pos = size_t(OPJ_OFF_T(r->Pos) + count);
    return count;
}

OPJ_BOOL SeekTo(OPJ_OFF_T to, void* user)
{
    auto* r = static_cast<TReader*>(user);
    if (to < 0 || uint64_t(to) > r->Size) return OPJ_FALSE;
    r->Pos = size_t(to);
    return OPJ_TRUE;
}

// The library's first error, shown as ours.
void KeepError(const char* message, void* user)
{
    auto* error = static_cast<std::string*>(user);
    if (!error->empty() || !message) return;
    *error = message;
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
}

void Ignore(const char*, void*) { }

struct TCodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TStreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TImagePtr = std::unique_ptr<opj_image_t, TImageDeleter>;

// A decoder of the file, its header read.
struct TDecoder {
    TReader Reader;
    std::string Error;
    std::unique_ptr<opj_codec_t, TCodecDeleter> Codec;
    std::unique_ptr<opj_stream_t, TStreamDeleter> Stream;
    TImagePtr Image;

    [[noreturn]] void Fail(const char* otherwise) const
    {
        codecglue::Fail(Error.empty() ? std::string(otherwise) : Error);
    }

    TDecoder(const uint8_t* data, size_t size, const TLayout& layout, int threads) : Reader {data, size}
    {
        Codec.reset(opj_create_decompress(layout.Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
        Stream.reset(opj_stream_create(64 * 1024, OPJ_TRUE));
        if (!Codec || !Stream) codecglue::OutOfResources();
        opj_stream_set_user_data(Stream.get(), &Reader, nullptr);
        opj_stream_set_user_data_length(Stream.get(), size);
        opj_stream_set_read_function(Stream.get(), ReadBytes);
        opj_stream_set_skip_function(Stream.get(), SkipBytes);
        opj_stream_set_seek_function(Stream.get(), SeekTo);
        opj_set_error_handler(Codec.get(), KeepError, &Error);
        opj_set_warning_handler(Codec.get(), Ignore, nullptr);
        opj_set_info_handler(Codec.get(), Ignore, nullptr);
        opj_dparameters_t parameters;
        opj_set_default_decoder_parameters(&parameters);
        if (!opj_setup_decoder(Codec.get(), &parameters)) Fail("The JPEG 2000 decoder cannot start");
        // A truncated code stream is an error, not a picture with holes.
        opj_decoder_set_strict_mode(Codec.get(), OPJ_TRUE);
        if (threads > 1) opj_codec_set_threads(Codec.get(), threads);
        opj_image_t* image = nullptr;
        const bool ok = opj_read_header(Stream.get(), Codec.get(), &image);
        Image.reset(image);
        if (!ok || !Image) Fail("The JPEG 2000 header is damaged");
    }

    // The fewest resolution levels any component has in the main header.
    int Resolutions() const
    {
        opj_codestream_info_v2_t* info = opj_get_cstr_info(Codec.get());
        if (!info) return 1;
        int fewest = 33;
        if (info->m_default_tile_info.tccp_info)
            for (OPJ_UINT32 c = 0; c < info->nbcomps; ++c)
                fewest = std::min(fewest, int(info->m_default_tile_info.tccp_info[c].numresolutions));
        opj_destroy_cstr_info(&info);
        return std::max(fewest, 1);
    }
};

// ---------------------------------------------------------- to 8-bit rows

// One component as 8-bit samples on the output grid: the first component's
// grid, which a subsampled component covers by repeating its samples.
class TChannel {
public:
    TChannel(const opj_image_comp_t& comp, const opj_image_comp_t& first, int width, int height)
        : data_(comp.data), width_(int(comp.w))
    {
        const int prec = int(comp.prec);
        if (prec < 1 || prec > 31) codecglue::Fail("The JPEG 2000 picture's sample precision is not supported");
        max_ = (int64_t(1) << prec) - 1;
        offset_ = comp.sgnd ? int64_t(1) << (prec - 1) : 0;
        if (prec <= 16) {
            lut_.resize(size_t(max_) + 1);
            for (int64_t v = 0; v <= max_; ++v) lut_[size_t(v)] = uint8_t((v * 255 + max_ / 2) / max_);
        }
        // The output's sample x covers the reduced reference grid from
        // (x0 + x) * dx on, x0 being the first component's origin at the
        // decoded resolution (the library gives it at full resolution).
        identity_ = comp.dx == first.dx && comp.dy == first.dy && comp.x0 == first.x0 && comp.y0 == first.y0 &&
            comp.factor == first.factor && comp.w >= OPJ_UINT32(width) && comp.h >= OPJ_UINT32(height);
        columns_ = Map(width, first.x0, first.dx, first.factor, comp.x0, comp.dx, comp.factor, comp.w);
        rows_ = Map(height, first.y0, first.dy, first.factor, comp.y0, comp.dy, comp.factor, comp.h);
    }

    void Row(int y, uint8_t* out, int width) const
    {
        const OPJ_INT32* src = data_ + size_t(rows_[size_t(y)]) * size_t(width_);
        if (!lut_.empty()) {
            const uint8_t* lut = lut_.data();
            const int64_t max = max_, offset = offset_;
            if (identity_) {
                for (int x = 0; x < width; ++x) out[x] = lut[std::clamp<int64_t>(src[x] + offset, 0, max)];
            } else {
                const int* col = columns_.data();
                for (int x = 0; x < width; ++x) out[x] = lut[std::clamp<int64_t>(src[col[x]] + offset, 0, max)];
            }
        } else {
            for (int x = 0; x < width; ++x) {
                const int64_t v = std::clamp<int64_t>(src[columns_[size_t(x)]] + offset_, 0, max_);
                out[x] = uint8_t((v * 255 + max_ / 2) / max_);
            }
        }
    }

private:
    // For each output position, the component's sample that covers it
    // (kept inside the component whatever its offsets say).
    static std::vector<int> Map(int count, OPJ_UINT32 firstOrigin, OPJ_UINT32 firstStep, OPJ_UINT32 firstFactor,
                                OPJ_UINT32 origin, OPJ_UINT32 step, OPJ_UINT32 factor, OPJ_UINT32 size)
    {
        std::vector<int> map(static_cast<size_t>(count));
        const int64_t from = CeilDiv(firstOrigin, int64_t(1) << std::min(firstFactor, 31u));
        const int64_t to = CeilDiv(origin, int64_t(1) << std::min(factor, 31u));
        for (int i = 0; i < count; ++i) {
            const int64_t grid = (from + i) * firstStep;
            const int64_t at = grid / std::max<OPJ_UINT32>(step, 1) - to;
            map[size_t(i)] = int(std::clamp<int64_t>(at, 0, int64_t(size) - 1));
        }
        return map;
    }

    const OPJ_INT32* data_;
    int width_;
    int64_t max_ = 255, offset_ = 0;
    std::vector<uint8_t> lut_;
    bool identity_ = false;
    std::vector<int> columns_, rows_;
};

enum class TModel { Grey, Rgb, Ycc, Cmyk };

// YCbCr (full range, as sYCC) to RGB: fixed-point tables like a JPEG
// decoder's.
struct TYccTables {
    int CrR[256], CbB[256], CrG[256], CbG[256];
    TYccTables()
    {
        for (int i = 0; i < 256; ++i) {
            const int c = i - 128;
            CrR[i] = (91881 * c + 32768) >> 16;
            CbB[i] = (116130 * c + 32768) >> 16;
            CrG[i] = -46802 * c;
            CbG[i] = -22554 * c + 32768;
        }
    }
};

uint8_t Clamp8(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

// The first-component-sized rows of the decoded picture, as R, G, B, A.
void WriteRows(const opj_image_t& image, TCodecSink& sink)
{
    const opj_image_comp_t* comps = image.comps;
    const int count = int(image.numcomps);
    for (int c = 0; c < count; ++c)
        if (!comps[c].data || comps[c].w == 0 || comps[c].h == 0)
            codecglue::Fail("The JPEG 2000 picture has an empty component");
    const int width = int(comps[0].w), height = int(comps[0].h);
    if (width < 1 || height < 1 || comps[0].w > (1u << 24) || comps[0].h > (1u << 24))
        codecglue::Fail("The JPEG 2000 picture has no size");

    // The channel definitions mark alpha; without them a second component
    // beside grey, or a fourth beside colour, is taken as alpha.
    int alpha = -1;
    for (int c = 0; c < count && alpha < 0; ++c)
        if (comps[c].alpha) alpha = c;
    const int colours = count - (alpha >= 0 ? 1 : 0);
    TModel model = TModel::Grey;
    if (image.color_space == OPJ_CLRSPC_CMYK && colours >= 4)
        model = TModel::Cmyk;
    else if (image.color_space == OPJ_CLRSPC_GRAY || colours < 3)
        model = TModel::Grey;
    else if (image.color_space == OPJ_CLRSPC_SYCC || image.color_space == OPJ_CLRSPC_EYCC)
        model = TModel::Ycc;
    // A code stream that says nothing, with its second component sampled
    // more coarsely than its first, is luma and chroma.
    else if (image.color_space == OPJ_CLRSPC_UNSPECIFIED && (comps[1].dx > comps[0].dx || comps[1].dy > comps[0].dy))
        model = TModel::Ycc;
    else
        model = TModel::Rgb;
    const int used = model == TModel::Grey ? 1 : model == TModel::Cmyk ? 4 : 3;
    if (alpha < 0 && count > used && model != TModel::Cmyk) alpha = used;
    if (alpha >= 0 && alpha < used) alpha = -1;

    std::vector<TChannel> channels;
    channels.reserve(size_t(used) + 1);
    for (int c = 0; c < used; ++c) channels.emplace_back(comps[c], comps[0], width, height);
    if (alpha >= 0) channels.emplace_back(comps[alpha], comps[0], width, height);

    sink.Begin(width, height);
    const size_t w = size_t(width);
    std::vector<uint8_t> planes(w * channels.size()), rgba(w * 4);
    static const TYccTables ycc;
    for (int y = 0; y < height; ++y) {
        for (size_t k = 0; k < channels.size(); ++k) channels[k].Row(y, planes.data() + k * w, width);
        const uint8_t* p0 = planes.data();
        const uint8_t* a = alpha >= 0 ? planes.data() + size_t(used) * w : nullptr;
        uint8_t* out = sink.Row(y);
        uint8_t* px = rgba.data();
        switch (model) {
        case TModel::Grey:
            if (!a) {
                for (size_t x = 0; x < w; ++x, out += 3) out[0] = out[1] = out[2] = p0[x];
                continue;
            }
            for (size_t x = 0; x < w; ++x, px += 4) px[0] = px[1] = px[2] = p0[x];
            break;
        case TModel::Rgb: {
            const uint8_t *p1 = p0 + w, *p2 = p1 + w;
            if (!a) {
                for (size_t x = 0; x < w; ++x, out += 3) out[0] = p2[x], out[1] = p1[x], out[2] = p0[x];
                continue;
            }
            for (size_t x = 0; x < w; ++x, px += 4) px[0] = p0[x], px[1] = p1[x], px[2] = p2[x];
            break;
        }
        case TModel::Ycc: {
            const uint8_t *cb = p0 + w, *cr = cb + w;
            for (size_t x = 0; x < w; ++x, px += 4) {
                const int luma = p0[x];
                px[0] = Clamp8(luma + ycc.CrR[cr[x]]);
                px[1] = Clamp8(luma + ((ycc.CbG[cb[x]] + ycc.CrG[cr[x]]) >> 16));
                px[2] = Clamp8(luma + ycc.CbB[cb[x]]);
            }
            break;
        }
        case TModel::Cmyk: {
            const uint8_t *m = p0 + w, *ye = m + w, *k = ye + w;
            for (size_t x = 0; x < w; ++x, px += 4) {
                const unsigned white = 255u - k[x];
                px[0] = uint8_t(((255u - p0[x]) * white + 127) / 255);
                px[1] = uint8_t(((255u - m[x]) * white + 127) / 255);
                px[2] = uint8_t(((255u - ye[x]) * white + 127) / 255);
            }
            break;
        }
        }
        if (a) {
            px = rgba.data();
            for (size_t x = 0; x < w; ++x) px[4 * x + 3] = a[x];
            codecglue::RgbaOnWhite(rgba.data(), out, w);
        } else {
            px = rgba.data();
            for (size_t x = 0; x < w; ++x, px += 4, out += 3) out[0] = px[2], out[1] = px[1], out[2] = px[0];
        }
    }
}

// ----------------------------------------------------------- the module

void ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header)
{
    const TLayout layout = ReadLayout(data, size);
    const TSiz siz = ReadSiz(layout);
    header.Width = siz.Width();
    header.Height = siz.Height();
    header.Orientation = 0;
    if (layout.ExifSize >= 8 &&
        (std::memcmp(layout.Exif, "II*\0", 4) == 0 || std::memcmp(layout.Exif, "MM\0*", 4) == 0))
        header.Exif.assign(layout.Exif, layout.Exif + layout.ExifSize);
    if (layout.IccSize) header.IccProfile.assign(layout.Icc, layout.Icc + layout.IccSize);
}

// What the library keeps per tile from the main header on (its coding
// parameters), and per component.
constexpr uint64_t kBytesPerTile = 8 * 1024;
constexpr uint64_t kBytesPerComponent = 32 * 1024;

// The bytes the library holds while it decodes the first `decoded`
// components at reduce: its picture of 32-bit samples, as much again for
// the tile it works on, the components a palette adds, the code stream it
// copies, and our rows.
uint64_t DecodeBytes(const TSiz& siz, const opj_image_t& image, int decoded, int reduce, const TLayout& layout)
{
    const uint64_t pixels = uint64_t(siz.Width(reduce)) * uint64_t(siz.Height(reduce));
    uint64_t samples = uint64_t(layout.PaletteColumns) * pixels;
    for (int c = 0; c < decoded; ++c) {
        const opj_image_comp_t& comp = image.comps[c];
        const int64_t dx = std::max<OPJ_UINT32>(comp.dx, 1), dy = std::max<OPJ_UINT32>(comp.dy, 1);
        const int64_t w = CeilDiv(CeilDiv(siz.X1, dx) - CeilDiv(siz.X0, dx), int64_t(1) << reduce);
        const int64_t h = CeilDiv(CeilDiv(siz.Y1, dy) - CeilDiv(siz.Y0, dy), int64_t(1) << reduce);
        samples += uint64_t(std::max<int64_t>(w, 1)) * uint64_t(std::max<int64_t>(h, 1));
    }
    return 2 * 4 * samples + layout.CodeStreamSize + 3 * pixels;
}

void Decode(const TCodecRequest& request, TCodecSink& sink)
{
    const TLayout layout = ReadLayout(request.Data, request.Size);
    const TSiz siz = ReadSiz(layout);
    if (siz.Tiles * kBytesPerTile + uint64_t(siz.Components) * kBytesPerComponent > sink.MemoryLeft())
        codecglue::OutOfResources();
    int reduce = -1;
    for (;;) {
        TDecoder decoder(request.Data, request.Size, layout, sink.Threads());
        opj_image_t& image = *decoder.Image;
        if (image.numcomps < 1) decoder.Fail("The JPEG 2000 picture has no components");
        // Every component is decoded, those we do not show too: the
        // library leaves out the inverse colour transform when it decodes
        // a subset.
        const int decoded = int(image.numcomps);
        // The smallest level that keeps twice the thumbnail on each side
        // (or the whole picture, when that is smaller).
        if (reduce < 0) {
            reduce = 0;
            if (request.TargetWidth > 0 && request.TargetHeight > 0) {
                const int most = decoder.Resolutions() - 1;
                const int needW = std::min(2 * request.TargetWidth, siz.Width());
                const int needH = std::min(2 * request.TargetHeight, siz.Height());
                while (reduce < most && reduce < 30 && siz.Width(reduce + 1) >= needW &&
                       siz.Height(reduce + 1) >= needH)
                    ++reduce;
            }
        }
        if (DecodeBytes(siz, image, decoded, reduce, layout) > sink.MemoryLeft()) codecglue::OutOfResources();
        if (reduce > 0 && !opj_set_decoded_resolution_factor(decoder.Codec.get(), OPJ_UINT32(reduce)))
            decoder.Fail("The JPEG 2000 picture cannot be decoded at a reduced size");
        if (opj_decode(decoder.Codec.get(), decoder.Stream.get(), &image) &&
            opj_end_decompress(decoder.Codec.get(), decoder.Stream.get())) {
            WriteRows(image, sink);
            return;
        }
        // A tile with fewer resolution levels than the main header said
        // cannot be reduced as far: decode that file at full size.
        if (reduce == 0 || decoder.Error.find("resolution") == std::string::npos)
            decoder.Fail("The JPEG 2000 picture is damaged");
        reduce = 0;
    }
}
}  // namespace

const TCodecModuleTable* Jpeg2000ModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
