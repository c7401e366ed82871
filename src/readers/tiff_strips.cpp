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
    reverseStrips_ = reversed && p.Packing != ckFax3 && p.Packing != ckFaxRLE && p.Packing != ckFaxRLEW;

    // 8-bit RGB whose rows need no padding is decoded straight into a
    // top-down bitmap, a strip at a time, and its samples swapped into blue,
    // green, red in place: no strip buffer and no copy.
    direct_ = source == psRGB && target == psBGR && sb == 8 && p.SampleCount == 3 && !reverseStrips_ &&
        (p.Packing == ckLZW || p.Packing == ckPackBits || p.Packing == ckDeflate || p.Packing == ckNone) &&
        (uint64_t(p.PixelWidth) * 3) % 4 == 0;

    // Differencing (predictor 2) of 8- and 16-bit samples.
    differencing_ = p.Packing != ckNone && t_.PredictorKind == 2 && (sb == 8 || sb == 16);
    width_ = p.PixelWidth;
}

void TTIFFStripReader::CheckData(const TCardinalArray& offsets, const TCardinalArray& byteCounts) const
{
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

void TTIFFStripReader::Undo(uint8_t* row) const
{
    const unsigned sb = p_.SampleBits;
    const unsigned samples = p_.SampleCount;
    if (sb == 8) {
        UndoDifferencing(row, p_.PixelWidth, samples == 3 ? 3 : samples == 4 ? 4 : samples == 2 ? 2 : 1);
        return;
    }
    // 16-bit samples are added as words, in the file's byte order.
    const bool bigEndian = p_.ImageFlags & ifBigEndian;
    size_t total = size_t(p_.PixelWidth) * samples;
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

// Reads strip k's packed bytes (zeros where the file has none), holding the
// stream's lock when two threads share the stream.
void TTIFFStripReader::ReadPacked(const TStrip& k, std::vector<uint8_t>& packed, bool locked)
{
    std::unique_lock<std::mutex> lock(streamLock_, std::defer_lock);
    if (locked) lock.lock();
    packed.resize(size_t(k.Count));
    if (k.Count && !ReadAt(stream_, g_.StartPosition, k.Offset, packed.data(), packed.size()))
        std::fill(packed.begin(), packed.end(), uint8_t(0));
}

// Reads, decodes and converts strip k with the decoder and buffers given.
void TTIFFStripReader::RunStrip(const TStrip& k, TDecoder* dec, std::vector<uint8_t>& packed,
                                std::vector<uint8_t>& unpacked, bool locked)
{
    const uint32_t lineBytes = t_.LineBytes;
    if (direct_) {
        // The bitmap starts zeroed, and each decoder leaves zeros where
        // its data stops, like the strip buffer below.
        uint8_t* const first = row0_ + ptrdiff_t(k.FirstRow) * pitch_;
        if (dec) {
            ReadPacked(k, packed, locked);
            const uint8_t* src = packed.data();
            uint8_t* dst = first;
            if (k.UnpackedSize) dec->Unpack(src, dst, int32_t(k.Count), int32_t(k.UnpackedSize));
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
        ReadPacked(k, packed, locked);
        if (reverseStrips_) ReverseBits(packed.data(), packed.size());
        if (dec == jpeg_ && jpeg_)
            jpeg_->SetBlock({width_, k.Rows, lineBytes, size_t(&k - strips_.data()) + 1 >= t_.StripTotal});
        const uint8_t* src = packed.data();
        uint8_t* dst = unpacked.data();
        if (k.UnpackedSize) dec->Unpack(src, dst, int32_t(k.Count), int32_t(k.UnpackedSize));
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
        cm_.TransformRow(row, row0_ + ptrdiff_t(k.FirstRow + r) * pitch_, width_);
    }
}

void TTIFFStripReader::Run(const TCardinalArray& offsets, const TCardinalArray& byteCounts)
{
    t_.RowCursor = 0;
    t_.StripCursor = 0;
    t_.StripTotal = uint32_t(offsets.size());
    sourceNeed_ = cm_.SourceRowBytes(p_.PixelWidth);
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
    auto work = [&](int slot, TDecoder* dec) {
        std::vector<uint8_t> packed, unpacked;
        try {
            for (size_t i; !failed && (i = next++) < strips_.size();) RunStrip(strips_[i], dec, packed, unpacked, true);
        } catch (...) {
            error[slot] = std::current_exception();
            failed = true;
        }
    };
    std::unique_ptr<TDecoder> second;
    if (p_.Packing == ckLZW)
        second = std::make_unique<TTIFFLZWDecoder>();
    else if (p_.Packing == ckPackBits)
        second = std::make_unique<TPackbitsRLEDecoder>();
    else if (p_.Packing == ckDeflate)
        second = std::make_unique<TLZ77Decoder>(Z_PARTIAL_FLUSH, true);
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
