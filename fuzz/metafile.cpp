// Fuzzes TMetafile.LoadFromStream (placeable WMF and EMF headers) and the
// metafile player: a loaded metafile is drawn onto a small white bitmap.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "metafile/module.h"
#include "picture/bitmap.h"
#include "picture/metafile.h"
#include "platform/module.h"

// The player is linked in (fuzz/CMakeLists.txt) rather than opened as its
// module, so that its coverage is seen from the start.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ProvideLinkedModule(kMetafileModule, MetafilePlayerTable());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetPixelBudget(64u << 20);
    try {
        TMemoryStream in(data, size);
        TMetafile m;
        m.LoadFromStream(in);
        TBitmap bmp;
        bmp.SetPixelEncoding(pe24Bit);
        // At most 160 pixels on a side, so that an iteration stays fast; the
        // records are still mapped and clipped as at full size.
        bmp.SetSize(std::min(m.Width(), 160), std::min(m.Height(), 160));
        bmp.Canvas().StretchDraw({0, 0, bmp.Width(), bmp.Height()}, &m);
        TMemoryStream out;
        m.SaveToStream(out);
    } catch (const Exception&) { }
    return 0;
}
