// Fuzzes TJPEGImage: loading (header), decoding through the job's drawing
// onto a white 24-bit bitmap and into a bitmap copy, at full and reduced
// scale, then encoding the decoded pixels again.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/jpeg/jpeg.h"
#include "picture/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetPixelBudget(64u << 20);
    try {
        TMemoryStream in(data, size);
        TJPEGImage jpeg;
        jpeg.LoadFromStream(in);

        // The job's drawing, at full scale or (as draft decoding does) at a
        // reduced one, straight into the target's rows.
        jpeg.SetScaleShift(int(size >> 2) % 4 == 3 ? 0 : int(size >> 2) % 4);
        TBitmap target;
        target.SetPixelEncoding(pe24Bit);
        target.SetSize(jpeg.Width(), jpeg.Height());
        target.Canvas().DrawPicture(0, 0, &jpeg);

        // The other paths: an 8-bit or reduced decode kept by the picture.
        TJPEGImage other;
        other.CopyPicture(&jpeg);
        other.SetOutputDepth(size & 1 ? 8 : 24);
        other.SetScaleShift(int(size % 4));
        TBitmap copy;
        copy.CopyPicture(&other);

        if (!copy.Empty() && copy.Width() <= 512 && copy.Height() <= 512) {
            TJPEGImage again;
            again.CopyPicture(&copy);
            TMemoryStream out;
            again.SaveToStream(out);
        }
    } catch (const Exception&) { }
    return 0;
}
