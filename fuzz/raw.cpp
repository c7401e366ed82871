// Camera raw files through the raw module: the header, then a decode for a
// small thumbnail (the embedded preview or half size) and one of the whole
// picture, into a sink whose budget is 64 MB.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "modules/raw/raw.h"

namespace {

class TFuzzSink final : public TCodecSink {
public:
    void Begin(int width, int height) override
    {
        if (width < 1 || height < 1 || uint64_t(width) * height * 3 > kBudget) throw EOutOfResources("budget");
        width_ = width, height_ = height;
        pixels_.assign(size_t(width) * height * 3, 0);
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= height_) throw EInvalidGraphic("row");
        return pixels_.data() + size_t(height_ - 1 - y) * width_ * 3;
    }
    uint64_t MemoryLeft() const override { return kBudget - pixels_.size(); }
    int Threads() const override { return 1; }

private:
    static constexpr uint64_t kBudget = 64u << 20;
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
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
