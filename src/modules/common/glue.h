// What every codec module's glue shares: its errors in the program's style
// and the row conversions into the sink's B, G, R rows (alpha painted over
// white, as the program paints every picture with alpha).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/exceptions.h"
#include "picture/codecmodule.h"

namespace codecglue {

// "Cannot load image. <what>" (a full stop added when what lacks one): a
// library's own message in the program's style.
[[noreturn]] inline void Fail(const std::string& what)
{
    std::string text = "Cannot load image. " + what;
    if (!text.empty() && text.back() != '.') text += '.';
    throw EInvalidGraphic(text);
}

// A picture or a library allocation above the job's budget.
[[noreturn]] inline void OutOfResources()
{
    throw EOutOfResources(msg::OutOfResources);
}

// Whether a width x height picture of bytesPerPixel bytes fits in what the
// sink says is left; checked before a library is asked to decode.
inline bool Fits(const TCodecSink& sink, uint64_t width, uint64_t height, uint64_t bytesPerPixel)
{
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24)) return false;
    return width * height * bytesPerPixel <= sink.MemoryLeft();
}

// One colour byte with straight alpha over white.
inline uint8_t OverWhite(unsigned colour, unsigned alpha)
{
    return uint8_t((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

// R, G, B, A bytes (straight alpha) to B, G, R over white.
inline void RgbaOnWhite(const uint8_t* rgba, uint8_t* bgr, size_t count)
{
    for (size_t i = 0; i < count; ++i, rgba += 4, bgr += 3) {
        const unsigned a = rgba[3];
        if (a == 255) {
            bgr[0] = rgba[2], bgr[1] = rgba[1], bgr[2] = rgba[0];
        } else {
            bgr[0] = OverWhite(rgba[2], a), bgr[1] = OverWhite(rgba[1], a), bgr[2] = OverWhite(rgba[0], a);
        }
    }
}

// R, G, B bytes to B, G, R.
inline void RgbToBgr(const uint8_t* rgb, uint8_t* bgr, size_t count)
{
    for (size_t i = 0; i < count; ++i, rgb += 3, bgr += 3) bgr[0] = rgb[2], bgr[1] = rgb[1], bgr[2] = rgb[0];
}

}  // namespace codecglue
