// Fuzzes the jp2 module's glue: the box and SIZ checks of ReadHeader, then
// Decode through OpenJPEG into a sink with a 64 MB budget, at full size or
// at a small target (the last byte picks one), so that reduced decoding and
// the component mapping are reached too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "codec_fuzz.h"
#include "modules/common/glue.h"
#include "modules/jp2/jp2.h"

namespace {

// Rows stored top row first.
struct TFuzzSink : codecfuzz::TRowSink {
    TFuzzSink() : TRowSink(false) { }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TCodecModuleTable& module = *Jpeg2000ModuleTable();
    try {
        TCodecHeader header;
        module.ReadHeader(data, size, header);
        TCodecRequest request;
        request.Data = data;
        request.Size = size;
        const int pick = size ? data[size - 1] % 4 : 0;
        request.TargetWidth = pick == 0 ? 0 : pick * 7;
        request.TargetHeight = pick == 0 ? 0 : pick * 5;
        TFuzzSink sink;
        module.Decode(request, sink);
    } catch (const Exception&) { }
    return 0;
}
