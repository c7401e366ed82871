// Fuzzes the jp2 module's glue: the box and SIZ checks of ReadHeader, then
// Decode through OpenJPEG into a sink with a 64 MB budget, at full size or
// at a small target (the last byte picks one), so that reduced decoding and
// the component mapping are reached too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "modules/common/glue.h"
#include "modules/jp2/jp2.h"

namespace {
constexpr uint64_t kBudget = uint64_t(64) << 20;

class TFuzzSink final : public TCodecSink {
public:
    void Begin(int width, int height) override
    {
        if (width < 1 || height < 1 || uint64_t(width) * uint64_t(height) * 3 > kBudget) codecglue::OutOfResources();
        width_ = width;
        height_ = height;
        pixels_.assign(size_t(width) * size_t(height) * 3, 0);
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= height_) throw EInvalidGraphic(msg::ScanLineRange);
        return pixels_.data() + size_t(y) * size_t(width_) * 3;
    }
    uint64_t MemoryLeft() const override { return kBudget; }
    int Threads() const override { return 1; }

private:
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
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
