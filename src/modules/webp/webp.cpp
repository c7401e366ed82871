// WebP through libwebp: lossy and lossless pictures, with or without alpha,
// and the first frame of an animation (its demuxer finds the frame, the
// colour profile and the EXIF block in the RIFF container).
//
// A picture without alpha is decoded straight into the sink's rows; libwebp
// scales while it decodes, so a thumbnail of a large picture never holds the
// picture at full size.
#include "modules/webp/webp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "modules/common/glue.h"

namespace {

using codecglue::Fail;

// libwebp's own limit on a side.
constexpr uint32_t kMaxSide = 16383;

struct TDemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
using TDemux = std::unique_ptr<WebPDemuxer, TDemuxDeleter>;

TDemux OpenDemux(const uint8_t* data, size_t size)
{
    const WebPData bytes {data, size};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    TDemux demux(WebPDemuxPartial(&bytes, &state));
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR) Fail("The WebP file is damaged");
    if (state != WEBP_DEMUX_DONE) Fail("The WebP file is cut short");
    return demux;
}

// The payload of the first chunk fourcc, empty when there is none.
std::vector<uint8_t> Chunk(const WebPDemuxer* demux, const char* fourcc)
{
    std::vector<uint8_t> bytes;
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return bytes;
}

void ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header)
{
    TDemux demux = OpenDemux(data, size);
    const uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) Fail("The WebP picture has no valid size");
    header.Width = int(width);
    header.Height = int(height);
    header.Orientation = 0;
    header.IccProfile = Chunk(demux.get(), "ICCP");
    header.Exif = Chunk(demux.get(), "EXIF");
    // Some writers keep the JPEG marker's "Exif\0\0" before the TIFF block.
    if (header.Exif.size() >= 6 && std::memcmp(header.Exif.data(), "Exif\0\0", 6) == 0)
        header.Exif.erase(header.Exif.begin(), header.Exif.begin() + 6);
}

[[noreturn]] void DecodeFailed(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: codecglue::OutOfResources();
    case VP8_STATUS_NOT_ENOUGH_DATA: Fail("The WebP file is cut short");
    case VP8_STATUS_UNSUPPORTED_FEATURE: Fail("The WebP file uses a feature the decoder does not support");
    default: Fail("The WebP data is damaged");
    }
}

// The size to decode a width x height picture at for a target: libwebp's
// scaler brings it down to about twice the target (never below it, never
// above the picture).
void DecodeSize(const TCodecRequest& request, int width, int height, int& outWidth, int& outHeight)
{
    outWidth = width, outHeight = height;
    if (request.TargetWidth < 1 || request.TargetHeight < 1) return;
    const double scale = std::max(2.0 * request.TargetWidth / width, 2.0 * request.TargetHeight / height);
    if (scale >= 0.75) return;  // too little to gain
    outWidth = std::clamp(int(std::ceil(width * scale)), 1, width);
    outHeight = std::clamp(int(std::ceil(height * scale)), 1, height);
}

void Decode(const TCodecRequest& request, TCodecSink& sink)
{
    TDemux demux = OpenDemux(request.Data, request.Size);
    const int canvasWidth = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    const int canvasHeight = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        WebPDemuxReleaseIterator(&frame);
        Fail("The WebP file holds no picture");
    }
    const WebPData bytes = frame.fragment;
    const int x0 = frame.x_offset, y0 = frame.y_offset, frameWidth = frame.width, frameHeight = frame.height;
    WebPDemuxReleaseIterator(&frame);
    if (canvasWidth < 1 || canvasHeight < 1 || frameWidth < 1 || frameHeight < 1 || x0 + frameWidth > canvasWidth ||
        y0 + frameHeight > canvasHeight)
        Fail("The WebP picture has no valid size");

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) Fail("The WebP decoder cannot be used");
    VP8StatusCode status = WebPGetFeatures(bytes.bytes, bytes.size, &config.input);
    if (status != VP8_STATUS_OK) DecodeFailed(status);
    const bool alpha = config.input.has_alpha;
    // A frame that covers the canvas (every still picture) may be scaled
    // while it is decoded; a smaller first frame of an animation is drawn
    // at full size on a white canvas.
    const bool whole = x0 == 0 && y0 == 0 && frameWidth == canvasWidth && frameHeight == canvasHeight;
    int outWidth = canvasWidth, outHeight = canvasHeight;
    if (whole) DecodeSize(request, canvasWidth, canvasHeight, outWidth, outHeight);
    // The decoder's own buffers for a lossless or alpha picture are about
    // 4 bytes a pixel of the frame; the picture itself is 3 or, with alpha,
    // 3 + 4 bytes a pixel.
    if (!codecglue::Fits(sink, uint64_t(frameWidth), uint64_t(frameHeight), 4) ||
        !codecglue::Fits(sink, uint64_t(outWidth), uint64_t(outHeight), alpha || !whole ? 7 : 3))
        codecglue::OutOfResources();
    sink.Begin(outWidth, outHeight);
    config.options.use_threads = sink.Threads() > 1;
    if (whole && (outWidth != canvasWidth || outHeight != canvasHeight)) {
        config.options.use_scaling = 1;
        config.options.scaled_width = outWidth;
        config.options.scaled_height = outHeight;
    }
    const int decodedWidth = whole ? outWidth : frameWidth, decodedHeight = whole ? outHeight : frameHeight;
    std::vector<uint8_t> scratch;
    WebPRGBABuffer& out = config.output.u.RGBA;
    config.output.is_external_memory = 1;
    if (whole && !alpha && sink.Pitch() >= ptrdiff_t(decodedWidth) * 3) {
        // Straight into the sink's rows.
        config.output.colorspace = MODE_BGR;
        out.rgba = sink.Row(0);
        out.stride = int(sink.Pitch());
        out.size = size_t(sink.Pitch()) * size_t(decodedHeight - 1) + size_t(decodedWidth) * 3;
    } else {
        config.output.colorspace = MODE_RGBA;
        out.stride = decodedWidth * 4;
        scratch.resize(size_t(out.stride) * size_t(decodedHeight));
        out.rgba = scratch.data();
        out.size = scratch.size();
    }
    status = WebPDecode(bytes.bytes, bytes.size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) DecodeFailed(status);
    if (scratch.empty()) return;

    // The decoded frame over white, at its place on the canvas.
    for (int y = 0; y < outHeight; ++y) {
        uint8_t* row = sink.Row(y);
        const int fy = y - (whole ? 0 : y0);
        if (fy < 0 || fy >= decodedHeight) {
            std::memset(row, 255, size_t(outWidth) * 3);
            continue;
        }
        const int left = whole ? 0 : x0;
        std::memset(row, 255, size_t(left) * 3);
        codecglue::RgbaOnWhite(scratch.data() + size_t(fy) * size_t(out.stride), row + size_t(left) * 3,
                               size_t(decodedWidth));
        std::memset(row + size_t(left + decodedWidth) * 3, 255, size_t(outWidth - left - decodedWidth) * 3);
    }
}

}  // namespace

const TCodecModuleTable* WebPModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
