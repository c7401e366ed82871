#include "codecs/gif/lzw.h"

#include <algorithm>
#include <cstring>

#include "base/exceptions.h"

namespace {
constexpr int kPassStart[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

// Row order of a frame: top to bottom, or the four interlace passes.
struct RowWalker {
    int height;
    bool interlace;
    int row = -1;
    int pass = 0;
    // The next row, or -1 when all rows have been visited.
    int Next()
    {
        if (!interlace) {
            if (row + 1 >= height) return -1;
            return ++row;
        }
        row = row < 0 ? kPassStart[0] : row + kPassStep[pass];
        while (row >= height) {
            if (++pass >= 4) return -1;
            row = kPassStart[pass];
        }
        return row;
    }
};
}  // namespace

// ============================================================ sub-blocks

TGIFWriter::~TGIFWriter()
{
    try {
        Finish();
    } catch (...) { }
}

size_t TGIFWriter::Read(void*, size_t)
{
    throw GIFException("Invalid stream operation");
}
int64_t TGIFWriter::Seek(int64_t, TSeekOrigin)
{
    throw GIFException("Invalid stream operation");
}
int64_t TGIFWriter::Size()
{
    throw GIFException("Invalid stream operation");
}

size_t TGIFWriter::Write(const void* buffer, size_t count)
{
    auto* p = static_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < count; ++i) PutByte(p[i]);
    return count;
}

void TGIFWriter::FlushBlock()
{
    buffer_[0] = uint8_t(fill_ - 1);
    stream_.WriteBuffer(buffer_, size_t(fill_));
    fill_ = 1;
    dirty_ = false;
}

void TGIFWriter::Finish()
{
    if (dirty_) FlushBlock();
}

// =============================================================== encoder

void TGIFEncoder::Encode(TStream& stream, int bitsPerPixel, int colorCount, const uint8_t* pixels, bool interlace,
                         int height, int width)
{
    codeSize_ = std::clamp(bitsPerPixel, 2, 8);
    stream.WriteU8(uint8_t(codeSize_));
    width_ = width;
    height_ = height;
    interlace_ = interlace;
    pixels_ = pixels;
    colorCount_ = colorCount;
    initialBits_ = bits_ = codeSize_ + 1;
    maxCode_ = (1 << bits_) - 1;
    clearCode_ = 1 << codeSize_;
    eoiCode_ = clearCode_ + 1;
    baseCode_ = freeCode_ = clearCode_ + 2;
    bucket_ = 0;
    bucketBits_ = 0;
    clearFlag_ = false;
    {
        TGIFWriter writer(stream);
        writer_ = &writer;
        try {
            if (pixels && width > 0 && height > 0) {
                StartFeed();
                Compress();
            }
            Output(eoiCode_);
            writer.Finish();
        } catch (...) {
            writer_ = nullptr;
            throw;
        }
        writer_ = nullptr;
    }
    stream.WriteU8(0);
}

void TGIFEncoder::Output(int code)
{
    if (bucketBits_ > 0)
        bucket_ = (bucket_ & ((1u << bucketBits_) - 1)) | (uint32_t(code) << bucketBits_);
    else
        bucket_ = uint32_t(code);
    bucketBits_ += bits_;
    while (bucketBits_ >= 8) {
        writer_->PutByte(uint8_t(bucket_));
        bucket_ >>= 8;
        bucketBits_ -= 8;
    }
    if (code == eoiCode_) {
        while (bucketBits_ > 0) {
            writer_->PutByte(uint8_t(bucket_));
            bucket_ >>= 8;
            bucketBits_ -= 8;
        }
        bucketBits_ = 0;
    }
    if (freeCode_ > maxCode_ || clearFlag_) {
        if (clearFlag_) {
            bits_ = initialBits_;
            maxCode_ = (1 << bits_) - 1;
            clearFlag_ = false;
        } else {
            ++bits_;
            maxCode_ = bits_ >= 12 ? 4096 : (1 << bits_) - 1;
        }
    }
}

void TGIFEncoder::Clear()
{
    clearFlag_ = true;
    Output(clearCode_);
    freeCode_ = baseCode_;
}

void TGIFEncoder::StartFeed()
{
    row_ = -1;
    pass_ = 0;
    rowLeft_ = 0;
    next_ = pixels_;
}

bool TGIFEncoder::NextRow()
{
    RowWalker walker {height_, interlace_, row_, pass_};
    int row = walker.Next();
    row_ = walker.row;
    pass_ = walker.pass;
    if (row < 0) return false;
    next_ = pixels_ + size_t(row) * size_t(width_);
    rowLeft_ = width_;
    return true;
}

void TGIFEncoder::ThrowColor()
{
    throw GIFException("Color not in color table");
}

void THashTable::Clear()
{
    std::fill_n(slots_, kSize, 0xFFFFFFFFu);
}

void THashTable::Insert(uint32_t key, int code)
{
    int s = Home(key);
    while ((slots_[s] >> 12) != 0xFFFFFu) s = NextSlot(s);
    slots_[s] = key << 12 | uint32_t(code & 0xFFF);
}

int THashTable::Lookup(uint32_t key) const
{
    int s = Home(key);
    for (;;) {
        uint32_t v = slots_[s];
        if ((v >> 12) == 0xFFFFFu) return -1;
        if ((v >> 12) == key) return int(v & 0xFFF);
        s = NextSlot(s);
    }
}

void TLZWEncoder::Clear()
{
    TGIFEncoder::Clear();
    table_.Clear();
}

void TLZWEncoder::Compress()
{
    Clear();
    int prefix = NextPixel();
    if (prefix < 0) return;
    for (int c = NextPixel(); c >= 0; c = NextPixel()) {
        uint32_t key = uint32_t(prefix) << 8 | uint32_t(c);
        int code = table_.Lookup(key);
        if (code >= 0) {
            prefix = code;
            continue;
        }
        Output(prefix);
        prefix = c;
        if (freeCode_ >= 4095) {
            Clear();
        } else {
            table_.Insert(key, freeCode_);
            ++freeCode_;
        }
    }
    Output(prefix);
}

void TRLEEncoder::Compress()
{
    // A decoder adds one entry per code after the first of a segment; with at
    // most clear - 2 codes per segment its width never grows.
    const int perSegment = clearCode_ - 2;
    int inSegment = perSegment;
    for (int c = NextPixel(); c >= 0; c = NextPixel()) {
        if (inSegment == perSegment) {
            Clear();
            inSegment = 0;
        }
        Output(c);
        if (inSegment > 0) ++freeCode_;
        ++inSegment;
    }
}

std::unique_ptr<TGIFEncoder> CreateGIFEncoder(uint8_t kind)
{
    if (kind == ekRunLength) return std::make_unique<TRLEEncoder>();
    return std::make_unique<TLZWEncoder>();
}

// =============================================================== decoder

namespace {
class BitReader {
public:
    BitReader(TStream& s, const TGIFWarningSink& warn) : s_(s), warn_(warn) { }

    // The next code of the given width, or -1 when the data are exhausted.
    int Get(int width)
    {
        while (bits_ < width) {
            if (pos_ >= len_ && !FetchBlock()) {
                if (bits_ > 0 && !underrunWarned_) {
                    underrunWarned_ = true;
                    Warn("Decoder bit buffer under-run");
                }
                return -1;
            }
            acc_ |= uint32_t(block_[pos_++]) << bits_;
            bits_ += 8;
        }
        int code = int(acc_ & ((1u << width) - 1));
        acc_ >>= width;
        bits_ -= width;
        return code;
    }

    // Skips the sub-blocks up to and including the zero-length one.
    void SkipRest()
    {
        while (!terminated_ && !ended_) {
            uint8_t n;
            if (s_.Read(&n, 1) != 1) {
                ended_ = true;
                break;
            }
            if (n == 0) {
                terminated_ = true;
                break;
            }
            int64_t left = s_.Remaining();
            if (left < n) {
                s_.Seek(0, TSeekOrigin::End);
                ended_ = true;
                break;
            }
            s_.Seek(n, TSeekOrigin::Current);
        }
    }

private:
    bool FetchBlock()
    {
        if (terminated_ || ended_) return false;
        uint8_t n;
        if (s_.Read(&n, 1) != 1) {
            ended_ = true;
            return false;
        }
        if (n == 0) {
            terminated_ = true;
            return false;
        }
        size_t got = s_.Read(block_, n);
        if (got < n) {
            Warn("Premature end of data");
            ended_ = true;
            if (got == 0) return false;
        }
        len_ = int(got);
        pos_ = 0;
        return true;
    }
    void Warn(const char* m)
    {
        if (warn_) warn_(m);
    }

    TStream& s_;
    const TGIFWarningSink& warn_;
    uint8_t block_[255] {};
    int len_ = 0, pos_ = 0;
    uint32_t acc_ = 0;
    int bits_ = 0;
    bool terminated_ = false, ended_ = false, underrunWarned_ = false;
};
// The decoder's string table, kept per thread so that no frame allocates:
// for each code the code of its string without the last pixel, that last
// pixel, and the string's length.
struct TDecoderTable {
    uint16_t prefix[4096];
    uint8_t suffix[4096];
    uint8_t stack[4097];
    uint16_t length[4096];

    // Codes below clear are single pixels; the others are empty.
    void Reset(int clear)
    {
        std::memset(prefix, 0, sizeof prefix);
        std::memset(suffix, 0, sizeof suffix);
        std::memset(length, 0, sizeof length);
        for (int i = 0; i < clear && i < 4096; ++i) length[i] = 1;
    }
};
thread_local TDecoderTable gDecoderTable;

// Writes the len pixels of code's string straight into out, last pixel
// first. False when the chain does not end in a single pixel where its
// length says (only in broken data); out may then hold part of it.
inline bool WriteString(const TDecoderTable& t, int code, int len, int clear, uint8_t* out)
{
    int c = code;
    for (int i = len - 1; i > 0; --i) {
        if (c < clear || t.prefix[c] == c) return false;
        out[i] = t.suffix[c];
        c = t.prefix[c];
    }
    if (c >= clear) return false;
    out[0] = uint8_t(c);
    return true;
}

// Puts code's string on the stack, last pixel first, and returns its
// length; a code not yet in the table (next or above) stands for the
// previous string plus its first pixel. A chain that loops raises.
inline int StackString(TDecoderTable& t, int code, int next, int prev, uint8_t first, int clear)
{
    int sp = 0;
    int c = code;
    if (code >= next) {
        t.stack[sp++] = first;
        c = prev;
    }
    while (c >= clear) {
        if (sp >= 4096 || t.prefix[c] == c) throw GIFException("Circular decoder table entry");
        t.stack[sp++] = t.suffix[c];
        c = t.prefix[c];
    }
    t.stack[sp++] = uint8_t(c);
    return sp;
}
}  // namespace

void DecodeGIFImageData(TStream& stream, uint8_t* pixels, int width, int height, bool interlace,
                        const TGIFWarningSink& warn)
{
    uint8_t s;
    if (stream.Read(&s, 1) != 1) return;
    BitReader in(stream, warn);
    if (s > 11) {
        // Outside the 4096-entry tables: the frame keeps its fill.
        if (warn) warn("Invalid GIF data");
        in.SkipRest();
        return;
    }
    const int clear = 1 << s, end = clear + 1;
    TDecoderTable& table = gDecoderTable;
    table.Reset(clear);
    uint16_t* const prefix = table.prefix;
    uint8_t* const suffix = table.suffix;
    uint8_t* const stack = table.stack;
    uint16_t* const length = table.length;

    RowWalker rows {height, interlace};
    uint8_t* out = nullptr;
    int left = 0;
    auto nextRow = [&]() {
        int r = width > 0 ? rows.Next() : -1;
        if (r < 0) return false;
        out = pixels + size_t(r) * size_t(width);
        left = width;
        return true;
    };
    bool full = !nextRow();

    int codeWidth = s + 1, limit = 1 << (s + 1), next = clear + 2;
    int prev = -1;
    uint8_t first = 0;
    // Appends prev's string plus first to the table; the code width grows
    // when the table reaches its limit.
    auto AddEntry = [&]() {
        if (next > 4095) return;
        prefix[next] = uint16_t(prev);
        suffix[next] = first;
        length[next] = uint16_t(std::min(length[prev] + 1, 4097));
        ++next;
        if (next >= limit && limit < 4096) {
            limit <<= 1;
            ++codeWidth;
        }
    };
    bool start = true;
    while (!full) {
        int code = start ? clear : in.Get(codeWidth);
        start = false;
        if (code < 0 || code == end) break;
        int sp = 0;
        if (code == clear) {
            codeWidth = s + 1;
            limit = 1 << (s + 1);
            next = clear + 2;
            do code = in.Get(codeWidth);
            while (code == clear);
            if (code < 0 || code == end) break;
            first = code < clear ? uint8_t(code) : 0;
            prev = code;
            stack[sp++] = first;
        } else if (code < next && length[code] <= left) {
            // The whole string fits in the row: write it in place without
            // the stack. A broken chain is redone below, where such entries
            // are caught.
            const int len = length[code];
            if (WriteString(table, code, len, clear, out)) {
                first = out[0];
                AddEntry();
                prev = code;
                out += len;
                left -= len;
                if (left == 0 && !nextRow()) full = true;
                continue;
            }
        }
        if (sp == 0 && code != clear) {
            sp = StackString(table, code, next, prev, first, clear);
            first = stack[sp - 1];
            AddEntry();
            prev = code;
        }
        while (sp > 0) {
            *out++ = stack[--sp];
            if (--left == 0 && !nextRow()) {
                full = true;
                break;
            }
        }
    }
    // One more code after the pixels, then the rest of the data up to the
    // block terminator, so that the next block starts where it should.
    if (full) in.Get(codeWidth);
    in.SkipRest();
}
