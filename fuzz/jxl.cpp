// Fuzzes the jxl module's glue: the header read through libjxl, then the
// decoding at full size and for a small thumbnail (the DC pass and the
// block averaging), into a sink with a small budget.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "modules/jxl/jxl.h"

namespace {
class TFuzzSink final : public TCodecSink {
public:
    void Begin(int width, int height) override
    {
        if (width < 1 || height < 1 || uint64_t(width) * uint64_t(height) * 3 > kMemory)
            throw EOutOfResources(msg::OutOfResources);
        width_ = width;
        // Stored bottom-up, as bitmaps are.
        rows_.assign(size_t(width) * 3 * size_t(height), 0);
        height_ = height;
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= height_) throw EInvalidGraphic("row out of range");
        return rows_.data() + size_t(height_ - 1 - y) * size_t(width_) * 3;
    }
    uint64_t MemoryLeft() const override { return kMemory; }
    int Threads() const override { return 1; }

private:
    static constexpr uint64_t kMemory = uint64_t(64) << 20;
    std::vector<uint8_t> rows_;
    int width_ = 0, height_ = 0;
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
