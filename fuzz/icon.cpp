// Fuzzes TIcon: loading, choosing and decoding an entry (bitmap or PNG),
// drawing it onto 24- and 32-bit bitmaps, at the standard and at a
// requested size, and writing the bytes back.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/png/pngicon.h"
#include "picture/bitmap.h"
#include "picture/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetPixelBudget(64u << 20);
    SetIconPNGDecoder(&DecodeIconPNG);
    try {
        TMemoryStream in(data, size);
        TIcon icon;
        icon.LoadFromStream(in);
        TBitmap white;
        white.SetPixelEncoding(pe24Bit);
        white.SetSize(icon.Width(), icon.Height());
        white.Canvas().DrawPicture(0, 0, &icon);
        // A copy asked for 16 x 16, drawn off the corner of a 32-bit bitmap.
        TIcon copy;
        copy.CopyPicture(&icon);
        copy.SetWidth(16);
        copy.SetHeight(16);
        TBitmap small;
        small.SetPixelEncoding(pe32Bit);
        small.SetSize(9, 7);
        small.Canvas().DrawPicture(-3, 2, &copy);
        TMemoryStream out;
        icon.SaveToStream(out);
    } catch (const Exception&) { }
    return 0;
}
