// Fuzzes the heif module's glue: the header read through libheif (sizes,
// Exif, ICC), then the decode at full size and for a small thumbnail (the
// file's thumbnail image or the reduced primary), into a sink whose budget
// is 64 MB, so that a declared size above it must be refused before the
// library decodes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "modules/heif/heif.h"

namespace {
class TFuzzSink final : public TCodecSink {
public:
    void Begin(int width, int height) override
    {
        if (width < 1 || height < 1 || uint64_t(width) * uint64_t(height) * 3 > MemoryLeft())
            throw EOutOfResources(msg::OutOfResources);
        width_ = width, height_ = height;
        pixels_.assign(size_t(width) * size_t(height) * 3, 0);
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= height_) throw EInvalidGraphic(msg::ScanLineRange);
        return pixels_.data() + size_t(y) * size_t(width_) * 3;
    }
    uint64_t MemoryLeft() const override { return uint64_t(64) << 20; }
    int Threads() const override { return 1; }

private:
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
};
}  // namespace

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
