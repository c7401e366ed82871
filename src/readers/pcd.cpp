#include "readers/pcd.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TPCDGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kPCDRecords[] = {
    {42, TFormatStage::Reader, "pcd", "", "Kodak Photo-CD images"},
};
const char* const kPCDMime[] = {"image/x-photo-cd"};
}  // namespace

const TFormatDescriptor kPCDFormat = {&TPCDGraphic::StaticClass, kPCDRecords, ReaderCanLoad<TPCDGraphic>, kPCDMime,
                                      true};

namespace {

constexpr size_t kSector = 2048;
// The first three sectors hold the headers.
constexpr size_t kHeaderBytes = 3 * kSector;
// The base image, in groups of two luma rows followed by one row of each
// chroma plane at half width.
constexpr uint32_t kBaseWidth = 768;
constexpr uint32_t kBaseHeight = 512;
constexpr uint64_t kBaseOffset = 96 * kSector;
constexpr uint64_t kBaseBytes = uint64_t(kBaseWidth) * kBaseHeight * 3 / 2;

struct TPCDHeader {
    bool Overview = false;  // "PCD_OPA" at the start
    bool ImagePack = false;  // "PCD" at the start of the second sector
    uint8_t Rotation = 0;
    uint16_t ImageCount = 0;
};

TPCDHeader ParseHeader(const uint8_t* b)
{
    TPCDHeader h;
    h.Overview = std::memcmp(b, "PCD_OPA", 7) == 0;
    h.ImagePack = std::memcmp(b + kSector, "PCD", 3) == 0;
    h.Rotation = b[0x0E02] & 3;
    h.ImageCount = LoadU16BE(b + 10);
    return h;
}

// Writes count 3-byte pixels of a row in reverse order, in place.
void ReversePixels(uint8_t* row, uint32_t count)
{
    for (uint32_t i = 0, j = count - 1; i < j; ++i, --j) {
        std::swap(row[3 * i], row[3 * j]);
        std::swap(row[3 * i + 1], row[3 * j + 1]);
        std::swap(row[3 * i + 2], row[3 * j + 2]);
    }
}

}  // namespace

void UpsamplePlane2x(uint8_t* plane, uint32_t a, uint32_t b, size_t stride)
{
    if (a == 0 || b == 0) return;
    // Spread every row s into row 2s, from the last row up and from right
    // to left, so that no sample is overwritten before it is used.
    for (uint32_t s = b; s-- > 0;) {
        const uint8_t* in = plane + size_t(s) * stride;
        uint8_t* out = plane + 2 * size_t(s) * stride;
        uint8_t last = in[a - 1];
        out[2 * a - 1] = last;
        out[2 * a - 2] = last;
        for (uint32_t k = a - 1; k-- > 0;) {
            uint8_t here = in[k], next = in[k + 1];
            out[2 * k + 1] = uint8_t((here + next + 1) >> 1);
            out[2 * k] = here;
        }
    }
    // Odd rows from the even rows around them.
    const size_t w = 2 * size_t(a);
    for (uint32_t s = 0; s + 1 < b; ++s) {
        const uint8_t* up = plane + 2 * size_t(s) * stride;
        const uint8_t* down = up + 2 * stride;
        uint8_t* odd = plane + (2 * size_t(s) + 1) * stride;
        for (size_t k = 0; k + 2 < w; k += 2) {
            odd[k] = uint8_t((up[k] + down[k] + 1) >> 1);
            odd[k + 1] = uint8_t((up[k] + up[k + 2] + down[k] + down[k + 2] + 2) >> 2);
        }
        uint8_t edge = uint8_t((up[w - 2] + down[w - 2] + 1) >> 1);
        odd[w - 2] = edge;
        odd[w - 1] = edge;
    }
    std::memcpy(plane + (2 * size_t(b) - 1) * stride, plane + (2 * size_t(b) - 2) * stride, w);
}

bool TPCDGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[kHeaderBytes];
    if (!PeekHeader(stream, b, sizeof b, int64_t(kHeaderBytes))) return false;
    TPCDHeader h = ParseHeader(b);
    return h.Overview || h.ImagePack;
}

bool TPCDGraphic::ReadProperties(TStream& stream, uint32_t resolution)
{
    TRasterGraphic::ReadProperties(stream, resolution);
    isOverview_ = false;
    rotation_ = 0;
    subImageCount_ = 0;
    uint8_t b[kHeaderBytes];
    stream.ReadBuffer(b, sizeof b);
    TPCDHeader h = ParseHeader(b);
    if (!h.Overview && !h.ImagePack) return false;

    isOverview_ = h.Overview;
    rotation_ = h.Rotation;
    subImageCount_ = h.ImageCount;
    uint32_t index = h.Overview ? 0 : std::min<uint32_t>(resolution, 5);
    uint32_t w = 192u << index, hgt = 128u << index;
    if (rotation_ & 1) std::swap(w, hgt);
    TImageProperties& p = Properties;
    p.PixelWidth = w;
    p.PixelHeight = hgt;
    p.Scheme = psPhotoYCC;
    p.SampleBits = 8;
    p.SampleCount = 3;
    p.PixelBits = 24;
    p.Packing = index < 3 ? ckNone : ckPhotoCDHuffman;
    return true;
}

void TPCDGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    // Not PhotoCD: said so, rather than an empty picture the job would call
    // too small.
    if (!ReadProperties(stream, 2)) RaiseFormatError();
    // An overview file holds small thumbnails in a layout of its own, not a
    // base image.
    if (isOverview_) RaiseReaderError(readermsg::NotSupported, "Overview files are", FormatName());
    ProgressStart(readermsg::Preparing);

    // The whole base image must be there before anything is allocated.
    stream.SetPosition(StartPosition);
    RequireBytes(stream, kBaseOffset + kBaseBytes);
    stream.Seek(int64_t(kBaseOffset), TSeekOrigin::Current);

    const uint32_t W = kBaseWidth, H = kBaseHeight;
    Converter.SetConversion(psPhotoYCC, 8, 3, psBGR, 8, 3);
    const float luma[3] = {0.2125f, 0.7154f, 0.0721f};
    Converter.SetChromaParameters(luma, 3, 2, 2);

    // The bitmap takes the turned size; the properties then describe the
    // stored image, whose rows the progress counts.
    AllocateImage(TPalette {}, false);
    Properties.PixelWidth = W;
    Properties.PixelHeight = H;

    // Luma and the two chroma planes, each W x H; the chroma rows are read
    // W bytes apart and then doubled in place.
    std::vector<uint8_t> y(size_t(W) * H), c1(size_t(W) * H), c2(size_t(W) * H);
    ProgressStart(readermsg::LoadingData);
    for (uint32_t row = 0; row < H; row += 2) {
        stream.ReadBuffer(&y[size_t(row) * W], 2 * size_t(W));
        stream.ReadBuffer(&c1[size_t(row / 2) * W], W / 2);
        stream.ReadBuffer(&c2[size_t(row / 2) * W], W / 2);
        ProgressRow(row);
    }
    ProgressStart(readermsg::Upsampling);
    UpsamplePlane2x(c1.data(), W / 2, H / 2, W);
    UpsamplePlane2x(c2.data(), W / 2, H / 2, W);

    ProgressStart(readermsg::Transfering);
    std::vector<uint8_t> turned;
    if (rotation_ & 1) turned.resize(size_t(W) * 3);
    for (uint32_t row = 0; row < H; ++row) {
        const size_t at = size_t(row) * W;
        const void* planes[3] = {&y[at], &c1[at], &c2[at]};
        switch (rotation_) {
        case 0: Converter.TransformRow(planes, 3, RowData(int(row)), W); break;
        case 2: {
            uint8_t* line = RowData(int(H - 1 - row));
            Converter.TransformRow(planes, 3, line, W);
            ReversePixels(line, W);
            break;
        }
        default: {
            // Portrait: stored row becomes a column of the H wide, W high
            // bitmap; rotation 1 puts the stored image's last column on top,
            // rotation 3 its first.
            Converter.TransformRow(planes, 3, turned.data(), W);
            const size_t column = 3 * size_t(rotation_ == 1 ? row : H - 1 - row);
            for (uint32_t x = 0; x < W; ++x) {
                uint8_t* dst = RowData(int(rotation_ == 1 ? W - 1 - x : x)) + column;
                const uint8_t* src = &turned[3 * size_t(x)];
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
            break;
        }
        }
        ProgressRow(row + 1);
    }
    ProgressEnd();
    Changed();
}
