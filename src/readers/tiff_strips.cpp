#include "readers/tiff_strips.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/byteorder.h"
#include "base/streams.h"
#include "readers/decoders/compression.h"
#include "readers/decoders/tiffjpeg.h"

using tiffdetail::kTiffName;
using tiffdetail::ReadAt;

namespace {

// Pictures of at least this many unpacked bytes, in strips of at most
// kThreadedStripBytes each, are decoded on two threads; the limit keeps the
// second thread's buffers small beside the picture.
constexpr uint64_t kThreadedTiffBytes = uint64_t(4) << 20;
constexpr size_t kThreadedStripBytes = size_t(8) << 20;

// LZW and deflate strips of more packed bytes than this are pulled from the
// file in pieces, so that a picture in one strip is not held twice.
constexpr uint64_t kPulledStripBytes = uint64_t(4) << 20;

// Reverses the bit order of each byte (fill order 2).
void ReverseBits(uint8_t* data, size_t count)
{
    for (size_t i = 0; i < count; ++i) data[i] = ReversedBits(data[i]);
}

}  // namespace

bool tiffdetail::ReadAt(TStream& stream, int64_t start, uint64_t offset, void* buffer, size_t count)
{
    int64_t size = stream.Size();
    if (offset > uint64_t(INT64_MAX) || start + int64_t(offset) > size) return false;
    if (uint64_t(size - start) - offset < count) return false;
    stream.SetPosition(start + int64_t(offset));
    return stream.Read(buffer, count) == count;
}

TTIFFStripReader::TTIFFStripReader(TTIFFGraphic& graphic, TStream& stream, TDecoder* decoder, TPixelScheme source,
                                   TPixelScheme target, uint64_t dataBytes)
    : g_(graphic), stream_(stream), decoder_(decoder), jpeg_(dynamic_cast<TTIFFJPEGDecoder*>(decoder)),
      p_(graphic.Properties), t_(graphic.Layout), cm_(graphic.Converter), dataBytes_(dataBytes)
{
    const TImageProperties& p = p_;
    const bool reversed = p.ImageFlags & ifReversedBits;
    const unsigned sb = p.SampleBits;
    // Fill order 2 reverses the bits of every stored byte; the fax decoders
    // do it themselves, for the other schemes the strip is turned first.
    reverseStrips_ =
        reversed && p.Packing != ckFax3 && p.Packing != ckFax4 && p.Packing != ckFaxRLE && p.Packing != ckFaxRLEW;

    // 8-bit RGB whose rows need no padding is decoded straight into a
    // top-down bitmap, a strip at a time, and its samples swapped into blue,
    // green, red in place: no strip buffer and no copy.
    direct_ = source == psRGB && target == psBGR && sb == 8 && p.SampleCount == 3 && !reverseStrips_ &&
        (p.Packing == ckLZW || p.Packing == ckPackBits || p.Packing == ckDeflate || p.Packing == ckNone) &&
        (uint64_t(p.PixelWidth) * 3) % 4 == 0;

    // Tiles, and the planes of planar pictures of several samples, go
    // through the block layout (JPEG planes keep the strip layout).
    blocked_ = (p.ImageFlags & ifTiled) || (t_.PlanarLayout == 2 && p.SampleCount > 1 && p.Packing != ckJPEG);
    if (blocked_) direct_ = false;

    // Differencing (predictor 2) of 8- and 16-bit samples.
    differencing_ = p.Packing != ckNone && t_.PredictorKind == 2 && (sb == 8 || sb == 16);
    width_ = p.PixelWidth;

    // CMYK samples with the file's own CMYK profile (tag 34675) are
    // converted through it, as the program asks while colour profiles are
    // in use; without one they keep the colour manager's conversion.
    if (source == psCMYK && (sb == 8 || sb == 16) && p.SampleCount == 4 && !g_.IccProfile.empty() &&
        CmykProfileConverter)
        cmykProfile_ = CmykProfileConverter(g_.IccProfile);
}

void TTIFFStripReader::CheckData(const TCardinalArray& offsets, const TCardinalArray& byteCounts)
{
    if (blocked_) {
        if (!PlanBlocks(offsets, byteCounts)) RaiseReaderError(readermsg::InvalidFormat, kTiffName);
        return;
    }
    // A file none of whose strips holds a byte within it is not a picture
    // (offsets past the end, byte counts of 0): say so rather than show a
    // black one. Strips that merely end early load what they hold.
    const uint64_t height = p_.PixelHeight;
    bool anyData = height == 0;
    uint64_t row = 0;
    for (size_t i = 0; i < offsets.size() && row < height && !anyData; ++i) {
        row += t_.StripRows.empty() ? height : t_.StripRows[std::min(i, t_.StripRows.size() - 1)];
        bool counted = !decoder_ || i >= byteCounts.size() || byteCounts[i] > 0;
        anyData = counted && g_.DataPresent(stream_, offsets[i], 1);
    }
    if (!anyData) RaiseReaderError(readermsg::InvalidFormat, kTiffName);
}

void TTIFFStripReader::Undo(uint8_t* row, uint32_t pixels, unsigned samples) const
{
    const unsigned sb = p_.SampleBits;
    if (sb == 8) {
        UndoDifferencing(row, pixels, samples == 3 ? 3 : samples == 4 ? 4 : samples == 2 ? 2 : 1);
        return;
    }
    // 16-bit samples are added as words, in the file's byte order.
    const bool bigEndian = p_.ImageFlags & ifBigEndian;
    size_t total = size_t(pixels) * samples;
    for (size_t i = samples; i < total; ++i) {
        uint8_t* a = row + 2 * i;
        const uint8_t* b = row + 2 * (i - samples);
        uint16_t va = LoadU16(a, bigEndian);
        uint16_t vb = LoadU16(b, bigEndian);
        uint16_t s = uint16_t(va + vb);
        a[0] = bigEndian ? uint8_t(s >> 8) : uint8_t(s);
        a[1] = bigEndian ? uint8_t(s) : uint8_t(s >> 8);
    }
}

void TTIFFStripReader::Plan(const TCardinalArray& offsets, const TCardinalArray& byteCounts)
{
    // Where each strip lies and which rows it fills, before any is decoded.
    const uint32_t height = p_.PixelHeight;
    for (uint32_t i = 0, row = 0; i < offsets.size() && row < height; ++i) {
        uint32_t rowsPerStrip = t_.StripRows[std::min<size_t>(i, t_.StripRows.size() - 1)];
        uint32_t rows = std::min(rowsPerStrip, height - row);
        size_t unpackedSize = size_t(rows) * t_.LineBytes;
        if (unpackedSize > size_t(INT32_MAX)) throw EOutOfResources(msg::OutOfResources);
        uint64_t offset = offsets[i];
        uint64_t present = g_.DataPresent(stream_, offset, 0) ? dataBytes_ - offset : 0;
        uint64_t count = present;
        if (decoder_) {
            if (i < byteCounts.size())
                count = byteCounts[i];
            else if (i + 1 < offsets.size() && offsets[i + 1] > offset)
                count = offsets[i + 1] - offset;  // no byte count: up to the next strip
            count = std::min<uint64_t>({count, present, uint64_t(INT32_MAX)});
        }
        strips_.push_back({offset, count, row, rows, unpackedSize});
        largest_ = std::max(largest_, unpackedSize);
        totalUnpacked_ += unpackedSize;
        row += rows;
    }
}

void TTIFFStripReader::CheckConversion()
{
    if (conversionChecked_) return;
    cm_.TransformRow(static_cast<const void*>(nullptr), nullptr, 0);  // raises when no conversion exists
    if (cm_.TargetRowBytes(width_) > g_.Stride()) RaiseReaderError(readermsg::InvalidColorFormat, kTiffName);
    conversionChecked_ = true;
}

void TTIFFStripReader::ConvertRow(uint8_t* row, uint32_t y) const
{
    uint8_t* target = row0_ + ptrdiff_t(y) * pitch_;
    if (!cmykProfile_) {
        cm_.TransformRow(row, target, width_);
        return;
    }
    if (p_.SampleBits == 16) {
        // Reduced to 8 bits in place (the row is this thread's own), as
        // the colour manager scales them.
        const bool bigEndian = p_.ImageFlags & ifBigEndian;
        for (size_t i = 0; i < size_t(width_) * 4; ++i)
            row[i] = uint8_t(LoadU16(row + 2 * i, bigEndian) * 255u / 65535u);
    }
    // TIFF's CMYK stores 0 for no ink; the profile's transform may serve
    // both threads, as it keeps no state between rows.
    cmykProfile_(row, target, int(width_), false);
}

// Strip k's packed bytes (zeros where the file has none), their bits turned
// for fill order 2: in the run's buffer when it holds them, else read into
// packed, holding the stream's lock when two threads share the stream.
uint8_t* TTIFFStripReader::Packed(const TStrip& k, std::vector<uint8_t>& packed, bool locked, TRun* run)
{
    if (run && k.Offset >= run->Offset && k.Offset + k.Count <= run->Offset + run->Bytes.size())
        return run->Bytes.data() + (k.Offset - run->Offset);
    std::unique_lock<std::mutex> lock(streamLock_, std::defer_lock);
    if (locked) lock.lock();
    packed.resize(size_t(k.Count));
    if (k.Count && !ReadAt(stream_, g_.StartPosition, k.Offset, packed.data(), packed.size()))
        std::fill(packed.begin(), packed.end(), uint8_t(0));
    if (lock.owns_lock()) lock.unlock();
    if (reverseStrips_) ReverseBits(packed.data(), packed.size());
    return packed.data();
}

// Reads the packed bytes of strips [first, last) in one piece into run when
// they lie together in the file (as writers put them), else leaves it empty.
void TTIFFStripReader::ReadRun(size_t first, size_t last, TRun& run, bool locked)
{
    run.Bytes.clear();
    uint64_t lo = UINT64_MAX, hi = 0, sum = 0;
    for (size_t i = first; i < last; ++i) {
        const TStrip& k = strips_[i];
        if (k.Count == 0) continue;
        if (k.Count > kPulledStripBytes) return;
        lo = std::min(lo, k.Offset);
        hi = std::max(hi, k.Offset + k.Count);
        sum += k.Count;
    }
    if (sum == 0 || hi - lo > sum + sum / 8 + 4096) return;
    std::unique_lock<std::mutex> lock(streamLock_, std::defer_lock);
    if (locked) lock.lock();
    run.Offset = lo;
    // The buffer grows by doubling, so that a thread maps it a few times
    // rather than once for every run a little longer than the ones before.
    const size_t need = size_t(hi - lo);
    if (run.Bytes.capacity() < need) run.Bytes.reserve(std::max(need, run.Bytes.capacity() * 2));
    run.Bytes.resize(need);
    if (!ReadAt(stream_, g_.StartPosition, lo, run.Bytes.data(), run.Bytes.size())) {
        run.Bytes.clear();
        return;
    }
    if (lock.owns_lock()) lock.unlock();
    if (reverseStrips_) ReverseBits(run.Bytes.data(), run.Bytes.size());
}

namespace {
// Where a strip pulled in pieces has got to.
struct TPullState {
    TStream& Stream;
    int64_t Start;
    uint64_t Offset;
    std::mutex* Lock;  // held around each read, or none
    bool Reverse;
};

size_t PullStrip(void* context, uint8_t* buffer, size_t room)
{
    auto& st = *static_cast<TPullState*>(context);
    std::unique_lock<std::mutex> lock;
    if (st.Lock) lock = std::unique_lock<std::mutex>(*st.Lock);
    if (!ReadAt(st.Stream, st.Start, st.Offset, buffer, room)) std::memset(buffer, 0, room);
    if (lock.owns_lock()) lock.unlock();
    st.Offset += room;
    if (st.Reverse) ReverseBits(buffer, room);
    return room;
}
}  // namespace

// Decodes strip k into target (zeroed, UnpackedSize bytes). Big LZW and
// deflate strips are pulled from the file in pieces rather than read whole.
void TTIFFStripReader::Decode(const TStrip& k, TDecoder* dec, std::vector<uint8_t>& packed, uint8_t* target,
                              bool locked, TRun* run)
{
    if (k.Count > kPulledStripBytes && k.UnpackedSize) {
        TPullState st {stream_, g_.StartPosition, k.Offset, locked ? &streamLock_ : nullptr, reverseStrips_};
        if (auto* lzw = dynamic_cast<TTIFFLZWDecoder*>(dec)) {
            lzw->UnpackFrom(PullStrip, &st, k.Count, target, k.UnpackedSize);
            return;
        }
        if (auto* inflater = dynamic_cast<TLZ77Decoder*>(dec)) {
            inflater->UnpackFrom(PullStrip, &st, k.Count, target, k.UnpackedSize);
            return;
        }
    }
    const uint8_t* src = Packed(k, packed, locked, run);
    uint8_t* dst = target;
    if (k.UnpackedSize) dec->Unpack(src, dst, int32_t(k.Count), int32_t(k.UnpackedSize));
}

// Reads, decodes and converts strip k with the decoder and buffers given.
void TTIFFStripReader::RunStrip(const TStrip& k, TDecoder* dec, std::vector<uint8_t>& packed,
                                std::vector<uint8_t>& unpacked, bool locked, TRun* run)
{
    const uint32_t lineBytes = t_.LineBytes;
    if (direct_) {
        // The bitmap starts zeroed, and each decoder leaves zeros where
        // its data stops, like the strip buffer below.
        uint8_t* const first = row0_ + ptrdiff_t(k.FirstRow) * pitch_;
        if (dec) {
            Decode(k, dec, packed, first, locked, run);
        } else {
            std::unique_lock<std::mutex> lock(streamLock_, std::defer_lock);
            if (locked) lock.lock();
            size_t count = size_t(std::min<uint64_t>(k.UnpackedSize, k.Count));
            if (count && !ReadAt(stream_, g_.StartPosition, k.Offset, first, count)) std::memset(first, 0, count);
        }
        for (uint32_t r = 0; r < k.Rows; ++r) {
            uint8_t* row = first + size_t(r) * lineBytes;
            if (differencing_) Undo(row);
            for (uint32_t x = 0; x < width_; ++x, row += 3) std::swap(row[0], row[2]);
        }
        return;
    }
    // What the data does not fill stays zero.
    unpacked.assign(k.UnpackedSize + (k.Rows ? sourceNeed_ : 0), 0);
    if (dec) {
        if (dec == jpeg_ && jpeg_)
            jpeg_->SetBlock({width_, k.Rows, lineBytes, size_t(&k - strips_.data()) + 1 >= t_.StripTotal});
        Decode(k, dec, packed, unpacked.data(), locked, run);
    } else {
        std::unique_lock<std::mutex> lock(streamLock_, std::defer_lock);
        if (locked) lock.lock();
        size_t count = size_t(std::min<uint64_t>(k.UnpackedSize, k.Count));
        if (count) ReadAt(stream_, g_.StartPosition, k.Offset, unpacked.data(), count);
        if (lock.owns_lock()) lock.unlock();
        if (reverseStrips_) ReverseBits(unpacked.data(), count);
    }
    if (k.Rows) CheckConversion();
    for (uint32_t r = 0; r < k.Rows; ++r) {
        uint8_t* row = unpacked.data() + size_t(r) * lineBytes;
        if (differencing_) Undo(row);
        ConvertRow(row, k.FirstRow + r);
    }
}

void TTIFFStripReader::Run(const TCardinalArray& offsets, const TCardinalArray& byteCounts)
{
    t_.RowCursor = 0;
    t_.StripCursor = 0;
    t_.StripTotal = uint32_t(offsets.size());
    sourceNeed_ = cm_.SourceRowBytes(p_.PixelWidth);
    if (blocked_) {
        row0_ = g_.RowData(0);
        pitch_ = g_.RowPitch();
        RunBlocks();
        return;
    }
    Plan(offsets, byteCounts);

    // Rows are converted straight into the bitmap's storage, by address, so
    // that strips can be converted on two threads; the buffers keep room
    // for the converter's last row, so no row needs padding.
    row0_ = g_.RowData(0);
    pitch_ = g_.RowPitch();
    if (direct_ && pitch_ != ptrdiff_t(t_.LineBytes)) RaiseReaderError(readermsg::InvalidColorFormat, kTiffName);

    // Strips are independent for these schemes: a big picture in several
    // strips of moderate size is decoded on two threads, each with its own
    // decoder and buffers.
    const TCompressionKind packing = p_.Packing;
    const bool independent = packing == ckLZW || packing == ckPackBits || packing == ckDeflate || packing == ckNone;
    const bool threaded = independent && strips_.size() >= 4 && totalUnpacked_ >= kThreadedTiffBytes &&
        largest_ <= kThreadedStripBytes && std::thread::hardware_concurrency() >= 2;
    if (threaded)
        RunThreaded();
    else
        RunSerial();
}

void TTIFFStripReader::RunThreaded()
{
    CheckConversion();
    std::atomic<size_t> next {0};
    std::atomic<bool> failed {false};
    std::exception_ptr error[2];
    // Each thread takes runs of strips of about a megabyte together, read in
    // one piece where they lie together in the file.
    const size_t runLength = std::clamp<size_t>((size_t(1) << 20) / std::max<size_t>(largest_, 1), 1, 64);
    auto work = [&](int slot, TDecoder* dec) {
        std::vector<uint8_t> packed, unpacked;
        TRun run;
        try {
            for (size_t i; !failed && (i = next.fetch_add(runLength)) < strips_.size();) {
                const size_t last = std::min(i + runLength, strips_.size());
                if (dec) ReadRun(i, last, run, true);
                for (size_t j = i; j < last && !failed; ++j) RunStrip(strips_[j], dec, packed, unpacked, true, &run);
            }
        } catch (...) {
            error[slot] = std::current_exception();
            failed = true;
        }
    };
    std::unique_ptr<TDecoder> second = SecondDecoder();
    if (second) second->BeginUnpack();
    {
        std::jthread helper(work, 1, second.get());
        work(0, decoder_);
    }
    if (second) second->EndUnpack();
    for (auto& e : error)
        if (e) std::rethrow_exception(e);
    for (const TStrip& k : strips_) {
        t_.StripCursor = uint32_t(&k - strips_.data());
        for (uint32_t r = 0; r < k.Rows; ++r) g_.ProgressRow(++t_.RowCursor);
    }
}

void TTIFFStripReader::RunSerial()
{
    std::vector<uint8_t> packed, unpacked;
    for (const TStrip& k : strips_) {
        t_.StripCursor = uint32_t(&k - strips_.data());
        RunStrip(k, decoder_, packed, unpacked, false);
        for (uint32_t r = 0; r < k.Rows; ++r) g_.ProgressRow(++t_.RowCursor);
    }
}

std::unique_ptr<TDecoder> TTIFFStripReader::SecondDecoder() const
{
    if (p_.Packing == ckLZW) return std::make_unique<TTIFFLZWDecoder>();
    if (p_.Packing == ckPackBits) return std::make_unique<TPackbitsRLEDecoder>();
    if (p_.Packing == ckDeflate) return std::make_unique<TLZ77Decoder>(Z_PARTIAL_FLUSH, true);
    return nullptr;
}

// ------------------------------------------------------------ tiles and planes

namespace {

uint32_t GetBits(const uint8_t* data, uint64_t bit, unsigned count)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++bit) v = v << 1 | ((data[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
}

void PutBits(uint8_t* data, uint64_t bit, unsigned count, uint32_t v)
{
    for (unsigned i = 0; i < count; ++i, ++bit) {
        const uint8_t mask = uint8_t(0x80 >> (bit & 7));
        if ((v >> (count - 1 - i)) & 1)
            data[bit >> 3] |= mask;
        else
            data[bit >> 3] &= uint8_t(~mask);
    }
}

}  // namespace

bool TTIFFStripReader::PlanBlocks(const TCardinalArray& offsets, const TCardinalArray& byteCounts)
{
    offsets_ = &offsets;
    byteCounts_ = &byteCounts;
    const uint32_t width = p_.PixelWidth, height = p_.PixelHeight;
    planes_ = t_.PlanarLayout == 2 ? p_.SampleCount : 1;
    blockSamples_ = planes_ > 1 ? 1 : p_.SampleCount;
    if (p_.ImageFlags & ifTiled) {
        // Tiles are multiples of 16 pixels each way; files that say
        // otherwise are not real ones.
        blockWidth_ = t_.TileWidthPx;
        blockRows_ = t_.TileHeightPx;
        if (blockWidth_ % 16 || blockRows_ % 16) return false;
    } else {
        const uint32_t rowsPerStrip = t_.StripRows.empty() ? height : t_.StripRows[0];
        blockWidth_ = width;
        blockRows_ = rowsPerStrip == 0 || rowsPerStrip > height ? height : rowsPerStrip;
    }
    const uint64_t lineBytes = (uint64_t(p_.SampleBits) * blockSamples_ * blockWidth_ + 7) / 8;
    const uint64_t bytes = lineBytes * blockRows_;
    // A block may reach past the picture, but not by more than a block can
    // cover of a real one.
    if (bytes > uint64_t(INT32_MAX) || bytes > uint64_t(t_.LineBytes) * height + (uint64_t(16) << 20)) return false;
    blockLineBytes_ = size_t(lineBytes);
    blockBytes_ = size_t(bytes);
    across_ = uint32_t((uint64_t(width) + blockWidth_ - 1) / blockWidth_);
    down_ = uint32_t((uint64_t(height) + blockRows_ - 1) / blockRows_);
    const uint64_t total = uint64_t(across_) * down_ * planes_;
    for (uint64_t i = 0; i < std::min<uint64_t>(total, offsets.size()); ++i) {
        if (BlockAt(i).Count > 0) return true;
    }
    return false;
}

// Where block index lies: its bytes present in the file (none for a block
// the tables leave out or place outside the file).
TTIFFStripReader::TBlock TTIFFStripReader::BlockAt(uint64_t index) const
{
    const TCardinalArray& offsets = *offsets_;
    const TCardinalArray& counts = *byteCounts_;
    if (index >= offsets.size()) return {0, 0};
    const uint64_t offset = offsets[index];
    const uint64_t present = g_.DataPresent(stream_, offset, 0) ? dataBytes_ - offset : 0;
    uint64_t count = present;
    if (decoder_ && index < counts.size()) count = counts[index];
    return {offset, std::min<uint64_t>({count, present, uint64_t(INT32_MAX)})};
}

// Puts rows of a decoded block into the band's chunky rows, at column x0
// (the block's samples are those of one plane when the picture is planar).
void TTIFFStripReader::PlaceBlock(const uint8_t* block, uint32_t rows, uint32_t x0, uint32_t plane, uint8_t* band) const
{
    const unsigned bits = p_.SampleBits, samples = p_.SampleCount;
    const uint32_t columns = std::min(blockWidth_, p_.PixelWidth - x0);
    const size_t lineBytes = t_.LineBytes;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* from = block + size_t(r) * blockLineBytes_;
        uint8_t* to = band + size_t(r) * lineBytes;
        if (planes_ == 1) {
            const uint64_t pixelBits = uint64_t(bits) * samples;
            const uint64_t at = x0 * pixelBits, count = columns * pixelBits;
            if (at % 8 == 0) {
                std::memcpy(to + at / 8, from, size_t((count + 7) / 8));
            } else {
                for (uint64_t b = 0; b < count; b += bits) PutBits(to, at + b, bits, GetBits(from, b, bits));
            }
        } else if (bits == 8) {
            uint8_t* d = to + size_t(x0) * samples + plane;
            for (uint32_t x = 0; x < columns; ++x, d += samples) *d = from[x];
        } else if (bits == 16) {
            uint8_t* d = to + (size_t(x0) * samples + plane) * 2;
            for (uint32_t x = 0; x < columns; ++x, d += 2 * samples) std::memcpy(d, from + 2 * size_t(x), 2);
        } else {
            for (uint32_t x = 0; x < columns; ++x)
                PutBits(to, (uint64_t(x0 + x) * samples + plane) * bits, bits, GetBits(from, uint64_t(x) * bits, bits));
        }
    }
}

// Decodes the blocks of band (all planes, left to right), puts them
// together and converts the band's rows into the bitmap.
void TTIFFStripReader::RunBand(uint32_t band, TDecoder* dec, std::vector<uint8_t>& packed, std::vector<uint8_t>& block,
                               std::vector<uint8_t>& rows, bool locked)
{
    const uint32_t y0 = band * blockRows_;
    const uint32_t n = std::min(blockRows_, p_.PixelHeight - y0);
    rows.assign(size_t(n) * t_.LineBytes + sourceNeed_, 0);
    for (uint32_t plane = 0; plane < planes_; ++plane) {
        for (uint32_t bx = 0; bx < across_; ++bx) {
            const TBlock k = BlockAt((uint64_t(plane) * down_ + band) * across_ + bx);
            // What the data does not fill stays zero.
            block.assign(blockBytes_, 0);
            if (dec) {
                TStrip strip {k.Offset, k.Count, y0, n, blockBytes_};
                if (dec == jpeg_ && jpeg_) jpeg_->SetBlock({blockWidth_, blockRows_, uint32_t(blockLineBytes_), false});
                const uint8_t* src = Packed(strip, packed, locked, nullptr);
                uint8_t* dst = block.data();
                dec->Unpack(src, dst, int32_t(k.Count), int32_t(blockBytes_));
            } else {
                std::unique_lock<std::mutex> lock(streamLock_, std::defer_lock);
                if (locked) lock.lock();
                size_t count = size_t(std::min<uint64_t>(blockBytes_, k.Count));
                if (count && !ReadAt(stream_, g_.StartPosition, k.Offset, block.data(), count))
                    std::memset(block.data(), 0, count);
                if (lock.owns_lock()) lock.unlock();
                if (reverseStrips_) ReverseBits(block.data(), count);
            }
            if (differencing_)
                for (uint32_t r = 0; r < n; ++r)
                    Undo(block.data() + size_t(r) * blockLineBytes_, blockWidth_, blockSamples_);
            PlaceBlock(block.data(), n, bx * blockWidth_, plane, rows.data());
        }
    }
    for (uint32_t r = 0; r < n; ++r) ConvertRow(rows.data() + size_t(r) * t_.LineBytes, y0 + r);
}

void TTIFFStripReader::RunBlocks()
{
    CheckConversion();
    const TCompressionKind packing = p_.Packing;
    const bool independent = packing == ckLZW || packing == ckPackBits || packing == ckDeflate || packing == ckNone;
    const uint64_t totalUnpacked = uint64_t(t_.LineBytes) * p_.PixelHeight;
    const bool threaded = independent && down_ >= 4 && totalUnpacked >= kThreadedTiffBytes &&
        uint64_t(blockBytes_) * across_ * planes_ <= kThreadedStripBytes && std::thread::hardware_concurrency() >= 2;
    std::atomic<uint32_t> next {0};
    std::atomic<bool> failed {false};
    std::exception_ptr error[2];
    auto work = [&](int slot, TDecoder* dec, bool locked) {
        std::vector<uint8_t> packed, block, rows;
        try {
            for (uint32_t i; !failed && (i = next++) < down_;) RunBand(i, dec, packed, block, rows, locked);
        } catch (...) {
            error[slot] = std::current_exception();
            failed = true;
        }
    };
    if (threaded) {
        std::unique_ptr<TDecoder> second = SecondDecoder();
        if (second) second->BeginUnpack();
        {
            std::jthread helper(work, 1, second.get(), true);
            work(0, decoder_, true);
        }
        if (second) second->EndUnpack();
    } else {
        work(0, decoder_, false);
    }
    for (auto& e : error)
        if (e) std::rethrow_exception(e);
    for (uint32_t r = 0; r < p_.PixelHeight; ++r) g_.ProgressRow(++t_.RowCursor);
}
