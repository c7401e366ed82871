// GIF image data: the LZW encoder with its sub-block writer, a literal
// ("run-length") encoder, and the LZW decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/streams.h"

enum TGIFEncoderKind : uint8_t { ekLZW, ekRunLength };

// Packs bytes into data sub-blocks of at most 255 bytes. Writing only.
class TGIFWriter : public TStream {
public:
    explicit TGIFWriter(TStream& stream) : stream_(stream) { }
    ~TGIFWriter() override;
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void PutByte(uint8_t b)
    {
        dirty_ = true;
        buffer_[fill_++] = b;
        if (fill_ == 256) FlushBlock();
    }
    // Writes the last, shorter block (done by the destructor too).
    void Finish();

private:
    void FlushBlock();
    TStream& stream_;
    uint8_t buffer_[256] {};
    int fill_ = 1;
    bool dirty_ = false;
};

class TGIFEncoder {
public:
    virtual ~TGIFEncoder() = default;
    // Writes the code size byte, the data sub-blocks and the terminator.
    void Encode(TStream& stream, int bitsPerPixel, int colorCount, const uint8_t* pixels, bool interlace, int height,
                int width);

protected:
    virtual void Output(int code);
    virtual void Clear();
    virtual void Compress() = 0;

    // The feed: pixels in memory or interlaced row order; -1 at the end.
    void StartFeed();
    int NextPixel()
    {
        if (rowLeft_ == 0 && !NextRow()) return -1;
        --rowLeft_;
        int c = *next_++;
        if (c >= colorCount_) ThrowColor();
        return c;
    }
    bool NextRow();
    [[noreturn]] static void ThrowColor();

    TGIFWriter* writer_ = nullptr;
    int codeSize_ = 2;
    int width_ = 0, height_ = 0;
    bool interlace_ = false;
    const uint8_t* pixels_ = nullptr;
    int colorCount_ = 0;
    int initialBits_ = 0, bits_ = 0, maxCode_ = 0;
    int clearCode_ = 0, eoiCode_ = 0, baseCode_ = 0;
    int freeCode_ = 0;  // next code to be assigned (used by Output's width rule)
    uint32_t bucket_ = 0;
    int bucketBits_ = 0;
    bool clearFlag_ = false;

private:
    const uint8_t* next_ = nullptr;
    int rowLeft_ = 0;
    int row_ = -1;
    int pass_ = 0;
};

// 8009 slots of key << 12 | code; all ones in the key part marks an empty slot.
class THashTable {
public:
    static constexpr int kSize = 8009;
    THashTable() { Clear(); }
    void Clear();
    void Insert(uint32_t key, int code);
    int Lookup(uint32_t key) const;  // -1 when absent

private:
    static int Home(uint32_t key) { return int((key ^ (key >> 4)) % kSize); }
    static int NextSlot(int s)
    {
        if (s == 0) return kSize - 1;
        int n = 2 * s - kSize;
        return n >= 0 ? n : 2 * s;
    }
    uint32_t slots_[kSize];
};

class TLZWEncoder : public TGIFEncoder {
protected:
    void Clear() override;
    void Compress() override;

private:
    THashTable table_;
};

// Writes every pixel as a literal code, clearing the table often enough that
// the code width never grows; any GIF decoder reads it.
class TRLEEncoder : public TGIFEncoder {
protected:
    void Compress() override;
};

std::unique_ptr<TGIFEncoder> CreateGIFEncoder(uint8_t kind);

// Decodes one frame's image data (from the code size byte to the block
// terminator) into width x height indices, which the caller has filled
// beforehand. Warnings go to warn.
using TGIFWarningSink = std::function<void(const std::string&)>;
void DecodeGIFImageData(TStream& stream, uint8_t* pixels, int width, int height, bool interlace,
                        const TGIFWarningSink& warn);
