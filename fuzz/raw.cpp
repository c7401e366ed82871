// Camera raw files through the raw module: the header, then a decode for a
// small thumbnail (the embedded preview or half size) and one of the whole
// picture, into a sink whose budget is 64 MB.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "codec_fuzz.h"
#include "modules/raw/raw.h"

namespace {

// Rows stored last row first.
struct TFuzzSink : codecfuzz::TRowSink {
    TFuzzSink() : TRowSink(true) { }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TCodecModuleTable& module = *RawModuleTable();
    TCodecHeader header;
    try {
        module.ReadHeader(data, size, header);
    } catch (const Exception&) {
        return 0;
    }
    for (int target : {16, 0}) {
        try {
            TCodecRequest request;
            request.Data = data;
            request.Size = size;
            request.TargetWidth = target;
            request.TargetHeight = target;
            TFuzzSink sink;
            module.Decode(request, sink);
        } catch (const Exception&) { }
    }
    return 0;
}
