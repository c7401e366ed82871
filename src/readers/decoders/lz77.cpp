// Deflate-compressed data through zlib's inflate, and libdeflate for whole
// strips.
//
// With auto reset every call is one whole zlib stream (a TIFF strip). Its
// two-byte header is checked here and the deflate data inflated raw: the
// output ends where the data does, and the stream's checksum, which inflate
// would compute over every byte only to compare it after the last one, is
// never needed for it. libdeflate inflates such a strip in one call when the
// data is sound and its output fits; any other strip (damaged, cut short, or
// holding more than asked for) goes through zlib, which keeps what it
// inflated before the fault. The part of a strip's target the data does not
// reach is zero.
#include <algorithm>
#include <cstring>

#include <libdeflate.h>

#include "readers/decoders/compression.h"

namespace {
// A zlib header inflate accepts with a 32 KiB window: deflate method, window
// of at most 32 KiB, the check value, and no preset dictionary (which inflate
// would stop at, asking for it).
bool ZlibHeaderOk(uint8_t cmf, uint8_t flg)
{
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}
}  // namespace

TLZ77Decoder::TLZ77Decoder(int flushMode, bool autoReset) : flush_(flushMode), autoReset_(autoReset) { }

TLZ77Decoder::~TLZ77Decoder()
{
    if (initialised_) inflateEnd(&stream_);
    if (whole_) libdeflate_free_decompressor(whole_);
}

void TLZ77Decoder::BeginUnpack()
{
    if (initialised_) return;
    stream_ = z_stream {};
    result_ = autoReset_ ? inflateInit2(&stream_, -MAX_WBITS) : inflateInit(&stream_);
    if (result_ < 0) throw EGraphicCompression(readermsg::LZ77Error);
    initialised_ = true;
}

bool TLZ77Decoder::InflateWhole(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (!whole_) whole_ = libdeflate_alloc_decompressor();
    if (!whole_ || unpackedSize <= 0) return false;
    size_t in = 0, out = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(whole_, source + 2, size_t(packedSize) - 2, target,
                                                                 size_t(unpackedSize), &in, &out);
    if (r != LIBDEFLATE_SUCCESS && r != LIBDEFLATE_SHORT_OUTPUT) {
        // It may have written past the fault: cleared again for zlib.
        std::memset(target, 0, size_t(unpackedSize));
        return false;
    }
    source += 2 + in;
    target += out;
    result_ = Z_STREAM_END;
    return true;
}

void TLZ77Decoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (!initialised_) BeginUnpack();
    // A strip's target is cleared first: what the data does not reach is zero.
    if (autoReset_ && unpackedSize > 0) std::memset(target, 0, size_t(unpackedSize));
    if (autoReset_ && packedSize >= 2 && ZlibHeaderOk(source[0], source[1]) &&
        InflateWhole(source, target, packedSize, unpackedSize))
        return;
    stream_.next_in = const_cast<Bytef*>(source);
    stream_.avail_in = packedSize > 0 ? uInt(packedSize) : 0;
    if (autoReset_) {
        result_ = inflateReset(&stream_);
        if (result_ != Z_OK) return;
        if (stream_.avail_in < 2) {
            // Not even a header: nothing comes out.
            source += stream_.avail_in;
            result_ = Z_BUF_ERROR;
            return;
        }
        const bool ok = ZlibHeaderOk(source[0], source[1]);
        stream_.next_in += 2;
        stream_.avail_in -= 2;
        if (!ok) {
            source += 2;
            result_ = Z_DATA_ERROR;
            return;
        }
    }
    stream_.next_out = target;
    stream_.avail_out = unpackedSize > 0 ? uInt(unpackedSize) : 0;
    result_ = inflate(&stream_, flush_);
    source = stream_.next_in;
    target = stream_.next_out;
}

void TLZ77Decoder::UnpackFrom(TPull pull, void* context, uint64_t packedSize, uint8_t* target, size_t unpackedSize)
{
    if (!initialised_) BeginUnpack();
    result_ = inflateReset(&stream_);
    if (result_ != Z_OK) return;
    uint8_t buffer[1 << 16];
    uint64_t left = packedSize;
    auto more = [&] {
        size_t n = left ? pull(context, buffer, size_t(std::min<uint64_t>(left, sizeof buffer))) : 0;
        left -= n;
        stream_.next_in = buffer;
        stream_.avail_in = uInt(n);
        return n;
    };
    // The header, as Unpack checks it.
    uint8_t header[2];
    size_t got = 0;
    while (got < 2 && left) {
        size_t n = pull(context, header + got, size_t(std::min<uint64_t>(left, 2 - got)));
        if (n == 0) break;
        got += n;
        left -= n;
    }
    if (got < 2) {
        result_ = Z_BUF_ERROR;
        return;
    }
    if (!ZlibHeaderOk(header[0], header[1])) {
        result_ = Z_DATA_ERROR;
        return;
    }
    stream_.next_out = target;
    stream_.avail_out = uInt(std::min<size_t>(unpackedSize, UINT32_MAX));
    for (;;) {
        if (stream_.avail_in == 0 && more() == 0) break;
        result_ = inflate(&stream_, flush_);
        // Out of input is no fault while the file has more.
        if (result_ != Z_OK && !(result_ == Z_BUF_ERROR && stream_.avail_in == 0)) break;
        if (stream_.avail_out == 0) break;
    }
}

void TLZ77Decoder::EndUnpack()
{
    if (!initialised_) return;
    initialised_ = false;
    result_ = inflateEnd(&stream_);
    if (result_ < 0) throw EGraphicCompression(readermsg::LZ77Error);
}
