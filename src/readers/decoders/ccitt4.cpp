// Two-dimensional CCITT decoding without end-of-line codes: Group 4 fax
// (ITU-T T.6), TIFF compression 4. Each row is coded as the positions where
// its colour changes, relative to the changes of the row above: pass mode
// (the reference row's next black or white run lies wholly ahead), vertical
// modes (the change is within three pixels of the reference row's), and
// horizontal mode (two run lengths in the one-dimensional codes).
#include <algorithm>

#include "readers/decoders/compression.h"

TCCITTFax4Decoder::TMode TCCITTFax4Decoder::ReadMode(int& offset)
{
    // Codes: 1 V0; 011 VR1; 010 VL1; 001 horizontal; 0001 pass; 000011 VR2;
    // 000010 VL2; 0000011 VR3; 0000010 VL3; 0000001xxx extensions, and
    // longer runs of zeros end-of-line codes (the end of the data).
    int zeros = 0, bit;
    for (;;) {
        if (!PeekBit(bit)) return mdEnd;
        SkipBit();
        if (bit) break;
        if (++zeros > 6) return mdEnd;
    }
    auto side = [&](int distance) -> TMode {
        int b;
        if (!PeekBit(b)) return mdEnd;
        SkipBit();
        offset = b ? distance : -distance;
        return mdVertical;
    };
    switch (zeros) {
    case 0: offset = 0; return mdVertical;
    case 1: return side(1);
    case 2: return mdHorizontal;
    case 3: return mdPass;
    case 4: return side(2);
    case 5: return side(3);
    default: return mdEnd;  // extensions (uncompressed mode) are not read
    }
}

void TCCITTFax4Decoder::Fill(int32_t from, int32_t to, bool black)
{
    from = std::max(from, 0);
    if (to <= from) return;
    column_ = uint32_t(from);
    WriteRun(to - from, black);
}

void TCCITTFax4Decoder::AddChange(int32_t x)
{
    // Two changes at one column cancel out.
    if (!coding_.empty() && coding_.back() == x)
        coding_.pop_back();
    else
        coding_.push_back(x);
}

bool TCCITTFax4Decoder::DecodeRow()
{
    const int32_t w = int32_t(width_);
    coding_.clear();
    int32_t a0 = -1;  // before the first pixel
    bool black = false;
    size_t j = 0;  // the reference row's first change right of a0
    while (a0 < w) {
        while (reference_[j] <= a0) ++j;
        // b1: the first change right of a0 to the colour opposite a0's;
        // changes to black sit at even positions. The three copies of the
        // width at the end keep b1 and b2 inside the row.
        const size_t k = j + ((j & 1) != (black ? 1u : 0u) ? 1 : 0);
        const int32_t b1 = reference_[k], b2 = reference_[k + 1];
        int offset = 0;
        switch (ReadMode(offset)) {
        case mdEnd: return false;
        case mdPass:
            Fill(a0, b2, black);
            a0 = b2;
            break;
        case mdVertical: {
            const int32_t a1 = std::min(b1 + offset, w);
            if (a1 < 0 || a1 < a0) return false;
            Fill(a0, a1, black);
            AddChange(a1);
            a0 = a1;
            black = !black;
            break;
        }
        case mdHorizontal: {
            const int32_t r1 = ReadRun(black), r2 = ReadRun(!black);
            if (r1 < 0 || r2 < 0) return false;
            const int32_t start = std::max(a0, 0);
            const int32_t a1 = int32_t(std::min<int64_t>(int64_t(start) + r1, w));
            const int32_t a2 = int32_t(std::min<int64_t>(int64_t(a1) + r2, w));
            Fill(start, a1, black);
            Fill(a1, a2, !black);
            AddChange(a1);
            AddChange(a2);
            a0 = a2;
            break;
        }
        }
    }
    return true;
}

void TCCITTFax4Decoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    Start(source, packedSize, target, unpackedSize);
    if (width_ == 0 || width_ > uint32_t(INT32_MAX) - 4) return;
    const int32_t w = int32_t(width_);
    // Above the first row: an all-white row.
    reference_.assign(3, w);
    while (!TargetFull() && HasBits()) {
        if (!DecodeRow()) break;
        reference_.swap(coding_);
        // Changes at the width and beyond say nothing of this row.
        while (!reference_.empty() && reference_.back() >= w) reference_.pop_back();
        reference_.insert(reference_.end(), 3, w);
        EndLine();
    }
}
