// Deflate-compressed data through zlib's inflate.
#include "readers/decoders/compression.h"

TLZ77Decoder::TLZ77Decoder(int flushMode, bool autoReset) : flush_(flushMode), autoReset_(autoReset) {}

TLZ77Decoder::~TLZ77Decoder()
{
    if (initialised_) inflateEnd(&stream_);
}

void TLZ77Decoder::BeginUnpack()
{
    if (initialised_) return;
    stream_ = z_stream{};
    result_ = inflateInit(&stream_);
    if (result_ < 0) throw EGraphicCompression(readermsg::LZ77Error);
    initialised_ = true;
}

void TLZ77Decoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (!initialised_) BeginUnpack();
    stream_.next_in = const_cast<Bytef*>(source);
    stream_.avail_in = packedSize > 0 ? uInt(packedSize) : 0;
    if (autoReset_) {
        result_ = inflateReset(&stream_);
        if (result_ != Z_OK) return;
    }
    stream_.next_out = target;
    stream_.avail_out = unpackedSize > 0 ? uInt(unpackedSize) : 0;
    result_ = inflate(&stream_, flush_);
    source = stream_.next_in;
    target = stream_.next_out;
}

void TLZ77Decoder::EndUnpack()
{
    if (!initialised_) return;
    initialised_ = false;
    result_ = inflateEnd(&stream_);
    if (result_ < 0) throw EGraphicCompression(readermsg::LZ77Error);
}
