// A codec module's sink for the modules' tests (picture/codecmodule.h): the
// rows top row first in one padded block (with their pitch, so a module may
// decode straight into them), bottom row first in one block (as a
// bottom-up bitmap stores them), or each row in a block of its own. A
// module must fill every row whatever the layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "picture/codecmodule.h"
#include "testsupport.h"

namespace testing_support {

enum class TSinkRows { TopDown, BottomUp, Scattered };

class TTestCodecSink final : public TCodecSink {
public:
    explicit TTestCodecSink(TSinkRows rows = TSinkRows::TopDown, uint64_t memory = uint64_t(1) << 30)
        : rows_(rows), memory_(memory)
    { }
    void Begin(int width, int height) override
    {
        EXPECT_FALSE(began) << "Begin called twice";
        EXPECT_GT(width, 0);
        EXPECT_GT(height, 0);
        if (width < 1 || height < 1 || uint64_t(width) * uint64_t(height) * 3 > memory_)
            throw EOutOfResources(msg::OutOfResources);
        began = true;
        width_ = width, height_ = height;
        // Padded, so that a module cannot take the row's length for its pitch;
        // filled, so that a row left unwritten shows.
        stride_ = size_t(width) * 3 + 5;
        if (rows_ == TSinkRows::Scattered)
            scattered_.assign(size_t(height), std::vector<uint8_t>(size_t(width) * 3 + size_t(height % 7), 0xA5));
        else
            block_.assign(stride_ * size_t(height), 0xA5);
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= height_) {
            ADD_FAILURE() << "row " << y << " of " << height_;
            throw EInvalidGraphic(msg::ScanLineRange);
        }
        if (rows_ == TSinkRows::Scattered) return scattered_[size_t(y)].data();
        return block_.data() + size_t(rows_ == TSinkRows::TopDown ? y : height_ - 1 - y) * stride_;
    }
    uint64_t MemoryLeft() const override { return memory_; }
    int Threads() const override { return 2; }
    ptrdiff_t Pitch() const override { return began && rows_ == TSinkRows::TopDown ? ptrdiff_t(stride_) : 0; }

    // The picture as top-down B, G, R rows without padding.
    Rgb24 Picture()
    {
        Rgb24 p;
        p.width = width_, p.height = height_;
        for (int y = 0; y < height_; ++y) {
            const uint8_t* r = Row(y);
            p.bgr.insert(p.bgr.end(), r, r + size_t(width_) * 3);
        }
        return p;
    }
    bool began = false;

private:
    TSinkRows rows_;
    uint64_t memory_;
    int width_ = 0, height_ = 0;
    size_t stride_ = 0;
    std::vector<uint8_t> block_;
    std::vector<std::vector<uint8_t>> scattered_;
};

// A module's decode of file into a fresh sink of the given layout, whose
// budget is memory bytes.
inline Rgb24 DecodeThrough(const TCodecModuleTable& module, const std::vector<uint8_t>& file, int targetWidth = 0,
                           int targetHeight = 0, TSinkRows rows = TSinkRows::TopDown,
                           uint64_t memory = uint64_t(1) << 30)
{
    TCodecRequest request;
    request.Data = file.data();
    request.Size = file.size();
    request.TargetWidth = targetWidth;
    request.TargetHeight = targetHeight;
    TTestCodecSink sink(rows, memory);
    module.Decode(request, sink);
    return sink.Picture();
}

// A module's header of file.
inline TCodecHeader HeaderThrough(const TCodecModuleTable& module, const std::vector<uint8_t>& file)
{
    TCodecHeader header;
    module.ReadHeader(file.data(), file.size(), header);
    return header;
}

}  // namespace testing_support
