/*
 * Decodes a PNG's zlib-compressed image data into the header's pixel store, and encodes that store
 * back into deflate output. On decode, PlanRows lists each row with its pass and byte length, and
 * IdatReader streams the bytes of consecutive IDAT chunks, checking each CRC. Inflater strips the
 * zlib header and inflates raw deflate, and RowStore unfilters each row and writes pixels, alpha
 * and a transparency mask into TChunkIHDR. Large images route rows through RowPipeline so that
 * unfiltering runs on a second thread. On encode, each stored row is turned back into file
 * samples, filtered and deflated, with the output handed to emit in pieces of at most
 * MaximumIdatSize bytes.
 */
#include "codecs/png/pngdecode.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/png/pngfilter.h"
#include "codecs/png/pngimage.h"

namespace {

struct PassGeometry {
    uint32_t y0, x0, dy, dx;
};
// Each pass starts at (x0, y0) and steps dx across and dy down. kPlain is the whole image as a
// single pass, numbered 7.
const PassGeometry kAdam7[7] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                                {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};
const PassGeometry kPlain = {0, 0, 1, 1};

// One row of the image data: where its pixels go and its length in bytes
// (without the filter-type byte).
struct RowInfo {
    uint32_t y;
    uint32_t width;
    uint32_t bytes;
    uint8_t pass;  // 0 to 6 for Adam7, 7 without interlacing
};

// Grayscale and palette images fall to the default of one channel.
unsigned Channels(uint8_t colorType)
{
    switch (colorType) {
    case COLOR_RGB: return 3;
    case COLOR_GRAYSCALEALPHA: return 2;
    case COLOR_RGBALPHA: return 4;
    default: return 1;
    }
}

const PassGeometry& Geometry(uint8_t pass)
{
    return pass < 7 ? kAdam7[pass] : kPlain;
}

std::vector<RowInfo> PlanRows(const TChunkIHDR& h, unsigned bitsPerPixel, uint64_t& total)
{
    std::vector<RowInfo> rows;
    total = 0;
    auto addPass = [&](uint8_t pass) {
        const PassGeometry& g = Geometry(pass);
        // The test is true exactly when the pass has no columns, that is, when the rounded-up
        // (Width - x0) / dx is 0. Example: Width 1 in pass 1 (x0 4, dx 8) gives 1+8-4-1 = 4 < 8,
        // so it is skipped. Width 5 gives 8, so the pass is one pixel wide.
        if (h.Width + g.dx - g.x0 - 1 < g.dx) return;
        uint32_t width = (h.Width + g.dx - g.x0 - 1) / g.dx;
        // Rounded up to whole bytes. Example: 5 pixels at 1 bit each give 1 byte.
        uint32_t bytes = uint32_t((uint64_t(width) * bitsPerPixel + 7) / 8);
        if (bytes == 0) return;
        for (uint32_t y = g.y0; y < h.Height; y += g.dy) {
            rows.push_back({y, width, bytes, pass});
            // Each row adds its filter-type byte, so total is the exact inflated size the rows
            // need.
            total += uint64_t(bytes) + 1;
        }
    };
    if (h.InterlaceMethod == 1)
        for (uint8_t p = 0; p < 7; ++p) addPass(p);
    else
        addPass(7);
    return rows;
}

const char* ZlibErrorName(int code)
{
    switch (code) {
    case Z_VERSION_ERROR: return "incompatible version (-6)";
    case Z_BUF_ERROR: return "buffer error (-5)";
    case Z_MEM_ERROR: return "insufficient memory (-4)";
    case Z_STREAM_ERROR: return "stream error (-2)";
    case Z_ERRNO: return "file error (-1)";
    default: return "data error (-3)";
    }
}

[[noreturn]] void ThrowZlib(int code)
{
    throw EPNGZLIBError(std::string(pngmsg::ZLIBError) + ZlibErrorName(code));
}


// The compressed bytes of consecutive IDAT chunks, read at most 65535 bytes
// at a time, each chunk's CRC checked when it is used up.
class IdatReader {
public:
    IdatReader(TStream& s, uint32_t firstSize) : s_(s), remaining_(firstSize)
    {
        // The first chunk's length and type count as already read: the stream starts at that
        // chunk's data, so the CRC is seeded with the type only.
        crc_ = uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>("IDAT"), 4));
    }

    // Reads the next piece; raises at the end of the file or when the data
    // continues in a chunk that is not IDAT.
    size_t Fill()
    {
        // A loop, so empty IDAT chunks are passed over, each with its CRC checked. A firstSize of
        // 0 goes straight to the next chunk.
        while (remaining_ == 0) {
            CheckCrc();
            uint8_t head[8];
            if (s_.Read(head, 8) != 8) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);
            if (std::memcmp(head + 4, "IDAT", 4) != 0) throw EPNGMissingMultipleIDAT(pngmsg::MissingMultipleIDAT);
            remaining_ = LoadU32BE(head);
            // A chunk's CRC covers its type and data, not its length.
            crc_ = uint32_t(crc32(crc32(0L, Z_NULL, 0), head + 4, 4));
        }
        size_t want = std::min<uint64_t>(remaining_, sizeof buf_);
        size_t got = s_.Read(buf_, want);
        if (got == 0) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);
        crc_ = uint32_t(crc32(crc_, buf_, uInt(got)));
        remaining_ -= got;
        return got;
    }
    const uint8_t* Buffer() const { return buf_; }

    // Consumes what is left of the current chunk and checks its CRC.
    void Finish()
    {
        // Only the current chunk is finished; any later IDAT chunks are left unread.
        while (remaining_ > 0) {
            size_t got = s_.Read(buf_, std::min<uint64_t>(remaining_, sizeof buf_));
            if (got == 0) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);
            crc_ = uint32_t(crc32(crc_, buf_, uInt(got)));
            remaining_ -= got;
        }
        CheckCrc();
    }

private:
    void CheckCrc()
    {
        uint8_t c[4];
        if (s_.Read(c, 4) != 4) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);
        if (LoadU32BE(c) != crc_) throw EPngInvalidCRC(pngmsg::InvalidCRC);
    }

    TStream& s_;
    uint64_t remaining_;
    uint32_t crc_;
    uint8_t buf_[65535];
};

class Inflater {
public:
    // The two-byte zlib header is checked here and the deflate data inflated
    // raw: the rows end before the stream's checksum, which is never read,
    // so it is not computed either.
    explicit Inflater(IdatReader& in) : in_(in)
    {
        // Negative window bits select raw deflate, since the two header bytes are read by hand in
        // ReadSome.
        if (int r = inflateInit2(&z_, -15); r != Z_OK) ThrowZlib(r);
    }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Fills out with n bytes; false when the stream ended first.
    bool Read(uint8_t* out, size_t n) { return ReadSome(out, n) == n; }

    // Fills out with up to n bytes: fewer only when the stream ended.
    size_t ReadSome(uint8_t* out, size_t n)
    {
        if (ended_) return 0;
        z_.next_out = out;
        z_.avail_out = uInt(n);
        // A short count is returned only at Z_STREAM_END; running out of IDAT data throws from
        // Fill instead.
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) {
                z_.avail_in = uInt(in_.Fill());
                z_.next_in = const_cast<Bytef*>(in_.Buffer());
            }
            if (header_ < 2) {
                // Header bytes may arrive split across two fills, hence one byte at a time.
                head_[header_++] = *z_.next_in++;
                --z_.avail_in;
                if (header_ == 2) CheckHeader();
                continue;
            }
            int r = inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Z_BUF_ERROR with no input left only means more input is needed, and the next turn
            // refills.
            if (r == Z_BUF_ERROR && z_.avail_in == 0) continue;
            if (r != Z_OK) ThrowZlib(r);
        }
        return n - z_.avail_out;
    }

private:
    void CheckHeader() const
    {
        // Deflate method, window of at most 32 KiB, no preset dictionary,
        // and the header's own check value.
        bool ok = (head_[0] & 0x0F) == 8 && (head_[0] >> 4) <= 7 && (head_[1] & 0x20) == 0 &&
            (head_[0] * 256 + head_[1]) % 31 == 0;
        // Example: 0x78 0x9C passes: method 8, window code 7, no dictionary, and 0x789C = 30876 =
        // 31 × 996.
        if (!ok) ThrowZlib(Z_DATA_ERROR);
    }

    IdatReader& in_;
    z_stream z_ {};
    bool ended_ = false;
    int header_ = 0;
    uint8_t head_[2] = {0, 0};
};

inline uint32_t GetBits(const uint8_t* row, uint32_t i, unsigned bits)
{
    switch (bits) {
    // Samples are packed most significant bit first. Example: 2-bit index 1 is bits 5 and 4 of
    // byte 0.
    case 1: return (row[i >> 3] >> (7 - (i & 7))) & 1;
    case 2: return (row[i >> 2] >> (6 - 2 * (i & 3))) & 3;
    case 4: return (row[i >> 1] >> (i & 1 ? 0 : 4)) & 15;
    default: return row[i];
    }
}

inline void PutBits(uint8_t* row, uint32_t x, unsigned bits, uint32_t v)
{
    switch (bits) {
    case 1: {
        uint8_t m = uint8_t(0x80 >> (x & 7));
        // Sets or clears the single bit, leaving the other bits of the byte as they were.
        row[x >> 3] = uint8_t(v ? row[x >> 3] | m : row[x >> 3] & ~m);
        break;
    }
    case 4:
        // Odd x takes the low nibble and even x the high one; the other nibble is kept.
        if (x & 1)
            row[x >> 1] = uint8_t((row[x >> 1] & 0xF0) | (v & 15));
        else
            row[x >> 1] = uint8_t((row[x >> 1] & 0x0F) | (v & 15) << 4);
        break;
    default: row[x] = uint8_t(v); break;
    }
}

// Whole-row conversions of the common layouts: R, G, B (, A) samples to
// B, G, R storage (and the alpha plane).
void SwapRgb(const uint8_t* __restrict s, uint8_t* __restrict d, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        d[3 * i] = s[3 * i + 2];
        d[3 * i + 1] = s[3 * i + 1];
        d[3 * i + 2] = s[3 * i];
    }
}

void SwapRgbGamma(const uint8_t* __restrict s, uint8_t* __restrict d, uint32_t n, const uint8_t* __restrict g)
{
    uint8_t t[256];
    std::memcpy(t, g, 256);
    for (uint32_t i = 0; i < n; ++i) {
        d[3 * i] = t[s[3 * i + 2]];
        d[3 * i + 1] = t[s[3 * i + 1]];
        d[3 * i + 2] = t[s[3 * i]];
    }
}

void SplitRgba(const uint8_t* __restrict s, uint8_t* __restrict d, uint8_t* __restrict a, uint32_t n,
               const uint8_t* __restrict g)
{
    uint8_t t[256];
    std::memcpy(t, g, 256);
    for (uint32_t i = 0; i < n; ++i) {
        d[3 * i] = t[s[4 * i + 2]];
        d[3 * i + 1] = t[s[4 * i + 1]];
        d[3 * i + 2] = t[s[4 * i]];
        a[i] = s[4 * i + 3];
    }
}

// Unfilters rows and places their pixels into the header's storage.
class RowStore {
public:
    // bpp_ is the filter byte distance, at least 1. Example: 1-bit grey gives 1 and 16-bit RGB
    // gives 6. Both row buffers have maxBytes so they can be swapped between passes of any width.
    RowStore(const TPNGDecodeInput& input, TChunkIHDR& h, unsigned bitsPerPixel, uint32_t maxBytes)
        : h_(h), gamma_(input.GammaTable), identity_(input.GammaIsIdentity), bpp_(std::max(1u, bitsPerPixel / 8)),
          cur_(maxBytes), prev_(maxBytes)
    {
        const TChunktRNS* t = input.Transparency;
        if (t && (h.ColorType == COLOR_GRAYSCALE || h.ColorType == COLOR_RGB)) {
            // Single-colour transparency compares the samples as stored in
            // the file, before any gamma and with all their bits.
            uint32_t depthMask = h.BitDepth == 16 ? 0xFFFF : (1u << h.BitDepth) - 1;
            for (int i = 0; i < 3; ++i)
                key_[i] = uint16_t((t->PaletteValues[2 * i] << 8 | t->PaletteValues[2 * i + 1]) & depthMask);
            // Checks that a Width × Height byte plane can be formed before the mask is allocated.
            CheckedImageBytes(h.Width, h.Height, 8);
            h.TransparentMask.assign(size_t(h.Width) * h.Height, 0);
            mask_ = h.TransparentMask.data();
        }
        alpha_ = h.AlphaData.empty() ? nullptr : h.AlphaData.data();
    }

    void Row(const RowInfo& r, const uint8_t* filtered)
    {
        // The first row of every pass has no row above it, so prev_ is zeroed. pass_ starts at
        // 0xFF, so the very first row always resets.
        if (r.pass != pass_) {
            std::fill(prev_.begin(), prev_.end(), 0);
            pass_ = r.pass;
        }
        std::memcpy(cur_.data(), filtered + 1, r.bytes);
        UnfilterRow(filtered[0], cur_.data(), prev_.data(), r.bytes, bpp_);
        if (r.pass == 7) {
            // Rows of a plain image are written once, into storage that was
            // not zeroed: clear the row first (padding and packed bits).
            size_t written = h_.StoreBits >= 8 ? size_t(h_.Width) * (h_.StoreBits / 8) : 0;
            // For stores under 8 bits per pixel, written is 0 and the whole row is cleared,
            // because PutBits keeps the neighbouring bits it does not set.
            std::memset(h_.StoredRow(r.y) + written, 0, h_.Stride - written);
            ++rowsDone_;
        }
        Store(r, cur_.data());
        // The unfiltered row becomes the row above for the next one.
        std::swap(cur_, prev_);
    }
    // Rows of a plain image stored so far (they come top to bottom).
    uint32_t RowsDone() const { return rowsDone_; }

private:
    void Store(const RowInfo& r, const uint8_t* s)
    {
        const PassGeometry& g = Geometry(r.pass);
        const uint32_t n = r.width, x0 = g.x0, dx = g.dx, y = r.y;
        uint8_t* dst = h_.StoredRow(y);
        uint8_t* mask = mask_ ? mask_ + size_t(y) * h_.Width : nullptr;
        uint8_t* alpha = alpha_ ? alpha_ + size_t(y) * h_.Width : nullptr;
        const uint8_t bd = h_.BitDepth;
        const auto& gm = gamma_;
        switch (h_.ColorType) {
        case COLOR_GRAYSCALE:
        case COLOR_PALETTE: {
            bool grey = h_.ColorType == COLOR_GRAYSCALE;
            // 16-bit samples keep only their high byte, while the transparency test uses all 16
            // bits.
            if (bd == 16) {
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t x = x0 + i * dx;
                    dst[x] = s[2 * i];
                    if (mask) mask[x] = (s[2 * i] << 8 | s[2 * i + 1]) == key_[0];
                }
            } else if (dx == 1 && bd == h_.StoreBits) {
                std::memcpy(dst, s, r.bytes);
                if (mask)
                    for (uint32_t i = 0; i < n; ++i) mask[i] = GetBits(s, i, bd) == key_[0];
            } else {
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t x = x0 + i * dx;
                    uint32_t v = GetBits(s, i, bd);
                    // A 2-bit grey sample is scaled by 5 (3 becomes 15), the same mapping
                    // GreyStoredIndex uses.
                    PutBits(dst, x, h_.StoreBits, grey && bd == 2 ? v * 5 : v);
                    if (mask) mask[x] = v == key_[0];
                }
            }
            break;
        }
        case COLOR_RGB:
            if (bd == 8 && dx == 1) {
                if (identity_)
                    SwapRgb(s, dst, n);
                else
                    SwapRgbGamma(s, dst, n, gamma_.data());
                if (mask)
                    for (uint32_t i = 0; i < n; ++i, s += 3)
                        mask[i] = s[0] == key_[0] && s[1] == key_[1] && s[2] == key_[2];
            } else if (bd == 8) {
                for (uint32_t i = 0; i < n; ++i, s += 3) {
                    uint8_t* d = dst + 3 * size_t(x0 + i * dx);
                    d[0] = gm[s[2]];
                    d[1] = gm[s[1]];
                    d[2] = gm[s[0]];
                }
                if (mask) {
                    // Rewinds s to the row start for the second loop over the same samples.
                    s -= 3 * size_t(n);
                    for (uint32_t i = 0; i < n; ++i, s += 3)
                        mask[x0 + i * dx] = s[0] == key_[0] && s[1] == key_[1] && s[2] == key_[2];
                }
            } else {
                // The 16-bit case: only the high byte of each sample goes through the gamma table.
                for (uint32_t i = 0; i < n; ++i, s += 6) {
                    uint32_t x = x0 + i * dx;
                    uint8_t* d = dst + 3 * size_t(x);
                    d[0] = gm[s[4]];
                    d[1] = gm[s[2]];
                    d[2] = gm[s[0]];
                    if (mask)
                        mask[x] = (s[0] << 8 | s[1]) == key_[0] && (s[2] << 8 | s[3]) == key_[1] &&
                            (s[4] << 8 | s[5]) == key_[2];
                }
            }
            break;
        case COLOR_RGBALPHA: {
            if (bd == 8 && dx == 1) {
                // This path always goes through the gamma table; there is no identity shortcut as
                // for RGB.
                SplitRgba(s, dst, alpha, n, gamma_.data());
                break;
            }
            // k is the byte size of one sample, so s[k] is the second channel whether samples take
            // 1 or 2 bytes.
            unsigned k = bd == 8 ? 1 : 2;
            for (uint32_t i = 0; i < n; ++i, s += 4 * k) {
                uint32_t x = x0 + i * dx;
                uint8_t* d = dst + 3 * size_t(x);
                d[0] = gm[s[2 * k]];
                d[1] = gm[s[k]];
                d[2] = gm[s[0]];
                alpha[x] = s[3 * k];
            }
            break;
        }
        case COLOR_GRAYSCALEALPHA: {
            unsigned k = bd == 8 ? 1 : 2;
            for (uint32_t i = 0; i < n; ++i, s += 2 * k) {
                uint32_t x = x0 + i * dx;
                dst[x] = s[0];
                alpha[x] = s[k];
            }
            break;
        }
        default: break;
        }
    }

    TChunkIHDR& h_;
    const std::array<uint8_t, 256>& gamma_;
    bool identity_;
    unsigned bpp_;
    std::vector<uint8_t> cur_, prev_;
    uint8_t pass_ = 0xFF;
    uint16_t key_[3] = {0, 0, 0};
    uint8_t* mask_ = nullptr;
    uint8_t* alpha_ = nullptr;
    uint32_t rowsDone_ = 0;
};

// Inflating on the calling thread while a second thread unfilters: the
// inflated rows go through a ring of slots, each holding whole rows.
class RowPipeline {
public:
    // Each slot holds at least the largest row plus its filter byte, so every slot can take at
    // least one whole row.
    RowPipeline(const std::vector<RowInfo>& rows, RowStore& store, size_t slotBytes) : rows_(rows), store_(store)
    {
        for (auto& s : slots_) s.buf.resize(slotBytes);
        worker_ = std::thread([this] { Consume(); });
    }
    ~RowPipeline()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // Runs the producer; returns when every row is handed over or the
    // stream ended early. Exceptions pass to the caller (the destructor
    // stops the worker).
    void Produce(Inflater& inf)
    {
        size_t next = 0;
        bool more = true;
        while (more && next < rows_.size()) {
            Slot& slot = slots_[produced_ % kSlots];
            {
                std::unique_lock<std::mutex> lock(m_);
                // At most kSlots slots are in flight, which is why slot produced_ % kSlots is
                // never the one being read.
                cv_.wait(lock, [&] { return produced_ - consumed_ < kSlots; });
            }
            // As many whole rows as the slot holds, inflated in one go.
            slot.first = next;
            size_t want = 0, count = 0;
            while (next + count < rows_.size()) {
                size_t need = size_t(rows_[next + count].bytes) + 1;
                // The first row always goes in; later rows only while the slot still has room.
                if (count > 0 && want + need > slot.buf.size()) break;
                want += need;
                ++count;
            }
            size_t got = inf.ReadSome(slot.buf.data(), want);
            if (got < want) {
                // The stream ended: only the complete rows count.
                more = false;
                size_t done = 0;
                count = 0;
                while (done + rows_[next + count].bytes + 1 <= got) done += rows_[next + count++].bytes + 1;
            }
            slot.count = count;
            next += count;
            {
                std::lock_guard<std::mutex> lock(m_);
                // first and count are written before this locked increment, so the worker sees
                // them once it sees the new produced_.
                ++produced_;
            }
            cv_.notify_all();
        }
        std::unique_lock<std::mutex> lock(m_);
        finished_ = true;
        cv_.notify_all();
        // Waits for the worker to drain every slot, so the store is complete when Produce returns.
        cv_.wait(lock, [&] { return consumed_ == produced_; });
    }

private:
    static constexpr size_t kSlots = 4;
    struct Slot {
        std::vector<uint8_t> buf;
        size_t first = 0, count = 0;
    };

    void Consume()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || consumed_ < produced_ || finished_; });
                // stop_ exits at once, even with slots pending. finished_ exits only once every
                // produced slot has been consumed.
                if (stop_ || (consumed_ == produced_ && finished_)) return;
            }
            Slot& slot = slots_[consumed_ % kSlots];
            const uint8_t* p = slot.buf.data();
            for (size_t i = 0; i < slot.count; ++i) {
                const RowInfo& r = rows_[slot.first + i];
                store_.Row(r, p);
                p += size_t(r.bytes) + 1;
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                ++consumed_;
            }
            cv_.notify_all();
        }
    }

    const std::vector<RowInfo>& rows_;
    RowStore& store_;
    Slot slots_[kSlots];
    std::mutex m_;
    std::condition_variable cv_;
    size_t produced_ = 0, consumed_ = 0;
    bool finished_ = false, stop_ = false;
    std::thread worker_;
};

}  // namespace

// Maps a grey sample as written in the file to its index in the store. Example: 2-bit 2 gives 10,
// and 16-bit 0x1234 gives 0x12. Any other depth returns -1.
int GreyStoredIndex(const TChunkIHDR& h, uint16_t sample)
{
    switch (h.BitDepth) {
    case 1: return sample & 1;
    case 2: return (sample & 3) * 5;
    case 4: return sample & 15;
    case 8: return sample & 255;
    case 16: return sample >> 8;
    default: return -1;
    }
}

namespace {
void DecodeRows(const TPNGDecodeInput& input, TChunkIHDR& h, TStream& stream, uint32_t firstSize,
                const std::vector<RowInfo>& rows, unsigned bitsPerPixel, bool plain, uint64_t total)
{
    uint32_t maxBytes = 0;
    for (auto& r : rows) maxBytes = std::max(maxBytes, r.bytes);
    RowStore store(input, h, bitsPerPixel, maxBytes);
    IdatReader reader(stream, firstSize);
    Inflater inf(reader);
    // Small images are decoded on this thread alone, with no pipeline.
    if (total >= kThreadedDecodeBytes) {
        RowPipeline pipe(rows, store, std::max<size_t>(size_t(maxBytes) + 1, 256 * 1024));
        pipe.Produce(inf);
    } else {
        std::vector<uint8_t> buf(size_t(maxBytes) + 1);
        for (const RowInfo& r : rows) {
            // A stream that ends before a row is complete stops here; the rows after it are left
            // to the zero-fill below.
            if (!inf.Read(buf.data(), size_t(r.bytes) + 1)) break;
            store.Row(r, buf.data());
        }
    }
    if (plain) {
        // Rows the data did not reach (a stream that ended early) are zero.
        for (uint32_t y = store.RowsDone(); y < h.Height; ++y) {
            std::memset(h.StoredRow(y), 0, h.Stride);
            if (!h.AlphaData.empty()) std::memset(h.AlphaData.data() + size_t(y) * h.Width, 0, h.Width);
        }
    }
    // Runs after all rows, so a CRC or truncation error in the last chunk still fails the decode.
    reader.Finish();
}
}  // namespace

void DecodeImageData(const TPNGDecodeInput& input, TChunkIHDR& h, TStream& stream, uint32_t firstSize)
{
    const unsigned bitsPerPixel = Channels(h.ColorType) * h.BitDepth;
    uint64_t total = 0;
    std::vector<RowInfo> rows = PlanRows(h, bitsPerPixel, total);
    // Deflate cannot expand data more than about 1032 times: an image far
    // larger than the rest of the file could hold is cut short, and its
    // store is never formed.
    int64_t rest = stream.Remaining();
    // Example: with 1000 bytes left in the file, at most 1000 × 1032 + 65536 = 1,097,536 inflated
    // bytes are accepted.
    if (rest < 0 || total > uint64_t(rest) * 1032 + 65536) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);

    // Interlaced passes fill the store piece by piece: it starts zeroed.
    const bool plain = h.InterlaceMethod != 1;
    h.PrepareImageData(!plain);
    if (h.ColorType == COLOR_GRAYSCALE || h.ColorType == COLOR_GRAYSCALEALPHA) {
        int entries = 1 << h.StoreBits;
        for (int n = 0; n < entries; ++n) {
            // Spreads the store's indices evenly over the gamma table's input. Example: with 16
            // entries, index 5 reads entry 85.
            uint8_t v = input.GammaTable[n * 255 / (entries - 1)];
            h.ColorTable[n] = TRGBQuad {v, v, v, 0};
        }
        h.PaletteCount = entries;
    }

    try {
        DecodeRows(input, h, stream, firstSize, rows, bitsPerPixel, plain, total);
    } catch (...) {
        // A half-decoded store is not kept.
        h.ImageData.clear();
        h.AlphaData.clear();
        h.TransparentMask.clear();
        throw;
    }
}

// ---------------------------------------------------------------- encoding
namespace {

size_t CountRepeats(const uint8_t* p, size_t len)
{
    size_t n = 0;
    // Counts bytes equal to one of the two before them, a rough guide to how well the filtered row
    // will compress.
    for (size_t j = 2; j < len; ++j) n += (p[j] == p[j - 1] || p[j] == p[j - 2]);
    return n;
}

}  // namespace

void EncodeImageData(const TPNGEncodeOptions& options, const TChunkIHDR& h,
                     const std::function<void(const uint8_t*, size_t)>& emit)
{
    if (h.ImageData.empty()) return;
    int level = options.CompressionLevel;
    if (level < 0 || level > 9)
        throw EPngError(Format("The PNG compression level %d is not valid; it must be 0 to 9.", level));
    // 2-bit images are written as 4-bit, matching the 4-bit store that 2-bit grey decodes into.
    const uint8_t wd = h.BitDepth == 2 ? 4 : h.BitDepth;
    const unsigned bitsPerPixel = Channels(h.ColorType) * wd;
    const size_t len = (size_t(h.Width) * bitsPerPixel + 7) / 8;
    const unsigned bpp = std::max(1u, bitsPerPixel / 8);
    const auto& ig = options.InverseGamma;

    z_stream z {};
    if (int r = deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY); r != Z_OK) ThrowZlib(r);
    struct Guard {
        z_stream& z;
        ~Guard() { deflateEnd(&z); }
    } guard {z};

    // The buffer size caps each emitted piece. At least 1 byte is kept, so a zero or negative
    // setting still works.
    const size_t outSize = size_t(std::max(1, options.MaximumIdatSize));
    std::vector<uint8_t> out(outSize);
    size_t outPos = 0;
    auto feed = [&](const uint8_t* data, size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = uInt(n);
        for (;;) {
            z.next_out = out.data() + outPos;
            z.avail_out = uInt(outSize - outPos);
            int r = deflate(&z, flush);
            if (r == Z_STREAM_ERROR) ThrowZlib(r);
            outPos = outSize - z.avail_out;
            // Each full buffer is emitted at once, so every piece but the last is exactly outSize
            // bytes.
            if (outPos == outSize) {
                emit(out.data(), outPos);
                outPos = 0;
            }
            // Z_FINISH loops until the stream end is written. Otherwise it loops until all input
            // is taken and deflate has left room in the buffer.
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        }
    };

    std::vector<uint8_t> raw(len), prev(len, 0), line(len + 1), cand(len);
    const TFilters set = options.RowFilters & 0x1F;
    const uint32_t w = h.Width;
    for (uint32_t y = 0; y < h.Height; ++y) {
        const uint8_t* src = h.StoredRow(y);
        const uint8_t* alpha = h.AlphaData.empty() ? nullptr : h.AlphaData.data() + size_t(y) * w;
        uint8_t* r = raw.data();
        switch (h.ColorType) {
        case COLOR_RGB:
        case COLOR_RGBALPHA: {
            unsigned k = wd == 16 ? 2 : 1, ch = alpha ? 4 : 3;
            // Zeroing raw leaves the low byte of every 16-bit sample at 0, because the loop writes
            // only the high bytes.
            if (k == 2) std::fill(raw.begin(), raw.end(), 0);
            for (uint32_t x = 0; x < w; ++x, src += 3, r += ch * k) {
                // The store keeps B, G, R order; the file wants R, G, B, passed back through the
                // inverse gamma table.
                r[0] = ig[src[2]];
                r[k] = ig[src[1]];
                r[2 * k] = ig[src[0]];
                if (alpha) r[3 * k] = alpha[x];
            }
            break;
        }
        case COLOR_GRAYSCALEALPHA: {
            unsigned k = wd == 16 ? 2 : 1;
            if (k == 2) std::fill(raw.begin(), raw.end(), 0);
            for (uint32_t x = 0; x < w; ++x, r += 2 * k) {
                r[0] = src[x];
                r[k] = alpha[x];
            }
            break;
        }
        default:
            if (wd == 16) {
                for (uint32_t x = 0; x < w; ++x) {
                    r[2 * x] = src[x];
                    r[2 * x + 1] = 0;
                }
            } else {
                std::memcpy(r, src, len);
            }
            break;
        }

        uint8_t type = pfNone;
        if (set == 0 || set == FilterSet(pfNone)) {
            type = pfNone;
        } else if (std::has_single_bit(unsigned(set))) {
            // The set's single bit position is taken as the filter type.
            type = uint8_t(std::countr_zero(unsigned(set)));
        } else {
            size_t best = 0;
            for (uint8_t t = 0; t <= 4; ++t) {
                if (!(set & FilterSet(TFilter(t)))) continue;
                FilterRow(t, raw.data(), prev.data(), cand.data(), len, bpp);
                size_t count = CountRepeats(cand.data(), len);
                // Ties keep the earlier filter. If every candidate scores 0, type stays pfNone.
                if (count > best) {
                    best = count;
                    type = t;
                }
            }
        }
        line[0] = type;
        FilterRow(type, raw.data(), prev.data(), line.data() + 1, len, bpp);
        feed(line.data(), len + 1, Z_NO_FLUSH);
        // The unfiltered row becomes the row above for the next row's filter.
        std::swap(raw, prev);
    }
    feed(nullptr, 0, Z_FINISH);
    // The last partial buffer left after Z_FINISH.
    if (outPos > 0) emit(out.data(), outPos);
}
