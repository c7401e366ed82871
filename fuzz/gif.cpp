// Loads arbitrary bytes as a GIF, draws frame 0 over white the way the
// thumbnail job does (animated files go through the painter thread), and
// writes the loaded image out again.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/gif/gifimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        TGIFImage gif;
        TMemoryStream in(data, size);
        gif.LoadFromStream(in);
        if (gif.Empty() || int64_t(gif.Width()) * gif.Height() > (1 << 16)) return 0;
        TBitmap target;
        target.Allocate(gif.Width(), gif.Height(), pe24Bit);
        target.Canvas().DrawPicture(0, 0, &gif);
        TMemoryStream out;
        gif.SaveToStream(out);
    } catch (const Exception&) { }
    return 0;
}
