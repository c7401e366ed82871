// Decompressors of the raster readers. A reader creates one decoder per
// image, calls BeginUnpack once, Unpack once per row, strip or tile, then
// EndUnpack. Every decoder reads only the packedSize bytes it is given and
// writes no more than the unpackedSize it is asked for, whatever the data say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "base/exceptions.h"

// A byte with its bits in reverse order: data stored least significant bit
// first (TIFF fill order 2).
inline uint8_t ReversedBits(uint8_t b)
{
    static constexpr std::array<uint8_t, 256> kTable = [] {
        std::array<uint8_t, 256> t {};
        for (int i = 0; i < 256; ++i)
            for (int bit = 0; bit < 8; ++bit)
                if (i & (1 << bit)) t[size_t(i)] = uint8_t(t[size_t(i)] | (0x80 >> bit));
        return t;
    }();
    return kTable[b];
}

class TDecoder {
public:
    virtual ~TDecoder() = default;
    // source and target are passed by reference; whether a decoder moves them
    // is stated with each class below.
    virtual void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) = 0;
    virtual void EndUnpack() { }
    virtual void BeginUnpack() { }
    // No encoder of this program writes these formats; Pack stores nothing.
    virtual void Pack(const uint8_t* /*source*/, uint8_t* /*target*/, uint32_t /*count*/, uint32_t& bytesStored)
    {
        bytesStored = 0;
    }
    virtual void BeginPack() { }
    virtual void EndPack() { }
};

// Targa run-length packets. unpackedSize counts pixels; source is left just
// after the last packet consumed.
class TTargaRLEDecoder : public TDecoder {
public:
    explicit TTargaRLEDecoder(unsigned colorDepth) : depth_(colorDepth) { }
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
    // Packets that run on across rows (as many writers store them): decodes
    // up to pixels pixels from [source, end) into target and keeps what is
    // left of the last packet for the next call. Returns the pixels written;
    // source is left after the bytes used, which never end inside a packet
    // header with its run pixel or inside a pixel. 0 only when the bytes
    // given hold no further pixel.
    size_t UnpackContinued(const uint8_t*& source, const uint8_t* end, uint8_t* target, size_t pixels);

private:
    unsigned depth_;
    size_t packetLeft_ = 0;  // pixels of the current packet not written yet
    bool packetIsRun_ = false;
    uint8_t runPixel_[4] = {};
};

// TIFF LZW (MSB-first codes, early change). Sizes in bytes; a fresh table
// for every call. The part of the target the data does not reach is zeroed.
class TTIFFLZWDecoder : public TDecoder {
public:
    // Gives up to room further packed bytes into buffer; 0 at the end.
    using TPull = size_t (*)(void* context, uint8_t* buffer, size_t room);

    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
    // The same for a strip of packedSize bytes pulled in pieces, for strips
    // too big to hold whole; the output is the same.
    void UnpackFrom(TPull pull, void* context, uint64_t packedSize, uint8_t* target, size_t unpackedSize);
};

// PackBits (TIFF, Macintosh). Sizes in bytes.
class TPackbitsRLEDecoder : public TDecoder {
public:
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// PCX run-length. Sizes in bytes.
class TPCXRLEDecoder : public TDecoder {
public:
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// SGI run-length of 8- or 16-bit samples: packedSize in bytes, unpackedSize
// in samples. 16-bit samples are copied as stored (high byte first).
class TSGIRLEDecoder : public TDecoder {
public:
    explicit TSGIRLEDecoder(unsigned sampleSize) : sampleSize_(sampleSize) { }
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;

private:
    unsigned sampleSize_;
};

// Dr. Halo CUT lines: a 2-byte length, packets, a terminating zero. Sizes in
// bytes; source is left after the terminating zero (or the data's end).
class TCUTRLEDecoder : public TDecoder {
public:
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// Paint Shop Pro run-length. Sizes in bytes.
class TPSPRLEDecoder : public TDecoder {
public:
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// Wavefront RLA run-length. Sizes in bytes.
class TRLADecoder : public TDecoder {
public:
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// CCITT one-dimensional coding (modified Huffman runs). The target receives
// rows of 1-bit pixels (1 = black), each row starting on a byte boundary.
class TCCITTDecoder : public TDecoder {
public:
    TCCITTDecoder(uint32_t options, bool reversedBits, uint32_t width, bool wordAligned);

protected:
    struct TNode {
        int32_t child[2] = {0, 0};  // 0: none
        int32_t value = 0;
    };
    using TStateArray = std::vector<TNode>;

    // Per-call reading and writing state.
    void Start(const uint8_t* source, int32_t packedSize, uint8_t* target, int32_t unpackedSize);
    bool HasBits() const { return bitsLeft_ > 0 || packedLeft_ > 0; }
    // Looks at the next bit without consuming it; false at the end of data.
    bool PeekBit(int& bit);
    void SkipBit();
    // Drops the unread bits of the current source byte.
    void DropByteRest();
    int32_t ReadRun(bool black);
    void WriteRun(int32_t run, bool black);
    void EndLine();
    bool TargetFull() const { return lineIndex_ >= lineCount_; }

    uint32_t options_;
    bool reversed_;
    uint32_t width_;
    bool wordAligned_;
    TStateArray white_, black_;

    const uint8_t* sourceStart_ = nullptr;
    const uint8_t* source_ = nullptr;
    uint8_t byte_ = 0;
    int bitsLeft_ = 0;
    int64_t packedLeft_ = 0;
    uint8_t* target_ = nullptr;
    size_t lineBytes_ = 0;
    size_t lineCount_ = 0;
    size_t lineIndex_ = 0;
    uint32_t column_ = 0;  // pixels already written in the current line
    bool black_now_ = false;
};

// Group 3 one-dimensional fax with end-of-line codes (TIFF compression 3).
class TCCITTFax3Decoder : public TCCITTDecoder {
public:
    using TCCITTDecoder::TCCITTDecoder;
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// Modified Huffman without end-of-line codes (TIFF compressions 2 and 32771).
class TCCITTMHDecoder : public TCCITTDecoder {
public:
    using TCCITTDecoder::TCCITTDecoder;
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
};

// Group 4 fax (ITU-T T.6, TIFF compression 4): each row coded against the
// row above it (an all-white row above the first), in the pass, horizontal
// and vertical modes, without end-of-line codes or byte alignment. Coding
// that breaks the rules ends the data: the rows not reached stay white.
class TCCITTFax4Decoder : public TCCITTDecoder {
public:
    using TCCITTDecoder::TCCITTDecoder;
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;

private:
    enum TMode { mdPass, mdHorizontal, mdVertical, mdEnd };
    // Reads a mode code; for mdVertical, offset is a1 - b1 (-3..3).
    TMode ReadMode(int& offset);
    // Decodes one row into the current target line; false when the data
    // ended or broke the rules.
    bool DecodeRow();
    void AddChange(int32_t x);
    void Fill(int32_t from, int32_t to, bool black);

    // The changing elements of the reference row and of the row being
    // decoded: the columns where the colour changes, white to black first,
    // followed by three copies of the width.
    std::vector<int32_t> reference_, coding_;
};

// Inflate through zlib. Unpack advances source and target to the first
// unused byte; errors inside Unpack end the output early. With auto reset
// each call is one whole zlib stream (a TIFF strip), the part of the target
// its data does not reach is zeroed, and it is inflated at once by
// libdeflate where the stream is sound and fits, else by zlib; UnpackFrom
// takes such a stream in pieces, for strips too big to hold whole.
class TLZ77Decoder : public TDecoder {
public:
    // Gives up to room further packed bytes into buffer; 0 at the end.
    using TPull = size_t (*)(void* context, uint8_t* buffer, size_t room);

    TLZ77Decoder(int flushMode, bool autoReset);
    ~TLZ77Decoder() override;
    void BeginUnpack() override;
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
    void EndUnpack() override;
    int LastResult() const { return result_; }
    // One zlib stream of packedSize bytes pulled in pieces into target.
    void UnpackFrom(TPull pull, void* context, uint64_t packedSize, uint8_t* target, size_t unpackedSize);

private:
    bool InflateWhole(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize);

    struct libdeflate_decompressor* whole_ = nullptr;
    z_stream stream_ {};
    int flush_;
    bool autoReset_;
    bool initialised_ = false;
    int result_ = Z_OK;
};

// ThunderScan 4-bit grey (TIFF compression 32809). Rows of width pixels,
// two per byte, high nibble first; each row starts from pixel value 0.
class TThunderDecoder : public TDecoder {
public:
    explicit TThunderDecoder(uint32_t width) : width_(width) { }
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;

private:
    uint32_t width_;
};

namespace readermsg {
inline constexpr const char* LZ77Error = "LZ77 decompression error.";
}
