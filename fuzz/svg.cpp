// Fuzzes the svg module's glue: the header (librsvg's parse and the size
// taken from width/height, viewBox or the drawing), then drawing at full
// size and at a thumbnail's target, with a small memory budget.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "codec_fuzz.h"
#include "modules/svg/svg.h"
#include "picture/codecmodule.h"

namespace {
// Rows stored top row first.
struct TFuzzSink : codecfuzz::TRowSink {
    TFuzzSink() : TRowSink(false) { }
};
}  // namespace

// Pango keeps the fonts fontconfig found for a text's family in caches of
// its own for the life of the process, out of LeakSanitizer's sight; they
// do not grow with the inputs (a few tens of kilobytes whatever the runs).
// libxml2 leaks the value of an entity whose parse fails, inside itself.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:xmlParseEntityValue\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TCodecModuleTable* module = SvgModuleTable();
    try {
        TCodecHeader header;
        module->ReadHeader(data, size, header);
        TCodecRequest request;
        request.Data = data;
        request.Size = size;
        // Full size only while it stays small, so that an iteration is quick.
        if (uint64_t(header.Width) * header.Height <= 256 * 256) {
            TFuzzSink sink;
            module->Decode(request, sink);
        }
        request.TargetWidth = 40;
        request.TargetHeight = 30;
        TFuzzSink sink;
        module->Decode(request, sink);
    } catch (const Exception&) { }
    return 0;
}
