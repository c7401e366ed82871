// Fuzzes the heif module's glue: the header read through libheif (sizes,
// Exif, ICC), then the decode at full size and for a small thumbnail (the
// file's thumbnail image or the reduced primary), into a sink whose budget
// is 64 MB, so that a declared size above it must be refused before the
// library decodes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "codec_fuzz.h"
#include "modules/heif/heif.h"

namespace {
// Rows stored top row first.
struct TFuzzSink : codecfuzz::TRowSink {
    TFuzzSink() : TRowSink(false) { }
};
}  // namespace

// libheif's AV1 decoder leaks the buffer it hands dav1d when dav1d refuses
// it (an image item with no data): about 40 bytes per such file, inside
// the libraries.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdav1d.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TCodecModuleTable* module = HeifModuleTable();
    try {
        TCodecHeader header;
        module->ReadHeader(data, size, header);
        for (int target : {0, 8}) {
            TCodecRequest request;
            request.Data = data;
            request.Size = size;
            request.TargetWidth = request.TargetHeight = target;
            TFuzzSink sink;
            try {
                module->Decode(request, sink);
            } catch (const Exception&) { }
        }
    } catch (const Exception&) { }
    return 0;
}
