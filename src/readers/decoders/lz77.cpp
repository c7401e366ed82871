// Deflate-compressed data through zlib's inflate.
//
// With auto reset every call is one whole zlib stream (a TIFF strip). Its
// two-byte header is checked here and the deflate data inflated raw: the
// output ends where the data does, and the stream's checksum, which inflate
// would compute over every byte only to compare it after the last one, is
// never needed for it.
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
}

void TLZ77Decoder::BeginUnpack()
{
    if (initialised_) return;
    stream_ = z_stream {};
    result_ = autoReset_ ? inflateInit2(&stream_, -MAX_WBITS) : inflateInit(&stream_);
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

void TLZ77Decoder::EndUnpack()
{
    if (!initialised_) return;
    initialised_ = false;
    result_ = inflateEnd(&stream_);
    if (result_ < 0) throw EGraphicCompression(readermsg::LZ77Error);
}
