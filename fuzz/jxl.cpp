// Fuzzes the jxl module's glue: the header read through libjxl, then the
// decoding at full size and for a small thumbnail (the DC pass and the
// block averaging), into a sink with a small budget.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "codec_fuzz.h"
#include "modules/jxl/jxl.h"

namespace {
// Rows stored last row first.
struct TFuzzSink : codecfuzz::TRowSink {
    TFuzzSink() : TRowSink(true) { }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TCodecModuleTable& module = *JpegXLModuleTable();
    try {
        TCodecHeader header;
        module.ReadHeader(data, size, header);
        TCodecRequest request;
        request.Data = data;
        request.Size = size;
        // The last byte asks for a small thumbnail now and then.
        if (size > 0 && (data[size - 1] & 3) == 1) request.TargetWidth = 4, request.TargetHeight = 4;
        TFuzzSink sink;
        module.Decode(request, sink);
    } catch (const Exception&) { }
    return 0;
}
