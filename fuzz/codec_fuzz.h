// Shared by the codec modules' fuzz targets: the input goes through the
// module's ReadHeader, then Decode at full size and for a thumbnail, into a
// sink of plain rows with a small memory budget. Errors are the expected
// outcome; a crash, a read or write outside the buffers, or a row the module
// asks for outside the picture are the faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "picture/codecmodule.h"

namespace codecfuzz {

// Rows in one block of 64 MB at most, top row first (with their pitch, so
// a module may decode straight into them) or, as a bottom-up bitmap stores
// them, last row first (a module must then go row by row).
class TRowSink : public TCodecSink {
public:
    explicit TRowSink(bool bottomUp = false) : bottomUp_(bottomUp) { }
    void Begin(int width, int height) override
    {
        if (width < 1 || height < 1 || uint64_t(width) * uint64_t(height) * 3 > kBudget)
            throw EOutOfResources("Out of system resources");
        width_ = width, height_ = height;
        pixels_.assign(size_t(width) * size_t(height) * 3, 0);
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= height_) __builtin_trap();
        return pixels_.data() + size_t(bottomUp_ ? height_ - 1 - y : y) * size_t(width_) * 3;
    }
    uint64_t MemoryLeft() const override { return kBudget - pixels_.size(); }
    int Threads() const override { return 1; }
    ptrdiff_t Pitch() const override { return height_ > 0 && !bottomUp_ ? ptrdiff_t(width_) * 3 : 0; }

private:
    static constexpr uint64_t kBudget = uint64_t(64) << 20;
    bool bottomUp_;
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
};

inline int Run(const TCodecModuleTable& module, const uint8_t* data, size_t size)
{
    try {
        TCodecHeader header;
        module.ReadHeader(data, size, header);
        if (header.Width < 1 || header.Height < 1) return 0;
        for (int target : {0, 16}) {
            TCodecRequest request;
            request.Data = data;
            request.Size = size;
            request.TargetWidth = target;
            request.TargetHeight = target;
            TRowSink sink;
            try {
                module.Decode(request, sink);
            } catch (const Exception&) { }
        }
    } catch (const Exception&) { }
    return 0;
}

}  // namespace codecfuzz
