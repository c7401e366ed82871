// The GIF LZW decoder on its own: two bytes of frame size and interlace
// flag, then image data from the code size byte on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/gif/lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const int width = 1 + (data[0] & 0x7F), height = 1 + data[1];
    const bool interlace = data[0] & 0x80;
    std::vector<uint8_t> pixels(size_t(width) * size_t(height), 0);
    try {
        TMemoryStream in(data + 2, size - 2);
        DecodeGIFImageData(in, pixels.data(), width, height, interlace, [](const std::string&) {});
    } catch (const Exception&) { }
    return 0;
}
