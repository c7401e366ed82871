// One-dimensional CCITT decoding: modified Huffman run lengths (ITU-T T.4),
// with end-of-line codes (group 3) or without them (TIFF compressions 2 and
// 32771).
#include <algorithm>
#include <cstring>

#include "readers/decoders/compression.h"

namespace {

struct TCode {
    const char* bits;
    int32_t value;
};

// Terminating codes, runs 0..63.
const char* const kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

const char* const kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",         "0010",
    "00011",        "000101",       "000100",       "0000100",      "0000101",      "0000111",      "00000100",
    "00000111",     "000011000",    "0000010111",   "0000011000",   "0000001000",   "00001100111",  "00001101000",
    "00001101100",  "00000110111",  "00000101000",  "00000010111",  "00000011000",  "000011001010", "000011001011",
    "000011001100", "000011001101", "000001101000", "000001101001", "000001101010", "000001101011", "000011010010",
    "000011010011", "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111", "000001100100",
    "000001100101", "000001010010", "000001010011", "000000100100", "000000110111", "000000111000", "000000100111",
    "000000101000", "000001011000", "000001011001", "000000101011", "000000101100", "000001011010", "000001100110",
    "000001100111"};

// Make-up codes, runs 64..1728 in steps of 64.
const char* const kWhiteMakeUp[27] = {"11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",
                                      "01100100",  "01100101",  "01101000",  "01100111",  "011001100", "011001101",
                                      "011010010", "011010011", "011010100", "011010101", "011010110", "011010111",
                                      "011011000", "011011001", "011011010", "011011011", "010011000", "010011001",
                                      "010011010", "011000",    "010011011"};

const char* const kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};

// Extended make-up codes shared by both colours, runs 1792..2560.
const char* const kExtMakeUp[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
                                    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
                                    "000000011101", "000000011110", "000000011111"};

}  // namespace

// Node type is protected in the class; the tree builder sees it through this
// small friend-free helper working on the same layout.
namespace {
// Walks the tree from the root, one node per '0' or '1' character, creating missing children, and
// stores value in the node the last character reaches. A child index of 0 means "none"; this works
// because node 0 is the root and no edge ever points back to it.
template <typename Node> void AddCodeT(std::vector<Node>& tree, const char* bits, int32_t value)
{
    int32_t node = 0;
    for (const char* p = bits; *p; ++p) {
        int b = *p == '1';
        if (tree[size_t(node)].child[b] == 0) {
            tree.push_back(Node {});
            // The parent is looked up again by index rather than held by reference, because
            // push_back may reallocate the vector and leave any earlier reference dangling.
            tree[size_t(node)].child[b] = int32_t(tree.size() - 1);
        }
        node = tree[size_t(node)].child[b];
    }
    tree[size_t(node)].value = value;
}

// Rebuilds the tree from a single root. Terminating codes store their run (0..63), make-up codes
// store 64*(i+1) (i = 26 gives 1728), and the shared extended codes store 1792+64*i (i = 12 gives
// 2560). The same extended codes go into both colour trees.
template <typename Node> void BuildTree(std::vector<Node>& tree, bool black)
{
    tree.assign(1, Node {});
    for (int i = 0; i < 64; ++i) AddCodeT(tree, black ? kBlackTerm[i] : kWhiteTerm[i], i);
    for (int i = 0; i < 27; ++i) AddCodeT(tree, black ? kBlackMakeUp[i] : kWhiteMakeUp[i], 64 * (i + 1));
    for (int i = 0; i < 13; ++i) AddCodeT(tree, kExtMakeUp[i], 1792 + 64 * i);
    // Eleven zeros followed by a one is the end-of-line code and maps to -1;
    // TCCITTFax3Decoder::Unpack treats -1 as the start of the next line. The other all-zero-led
    // patterns below map to -2, which ends a line there.
    AddCodeT(tree, "000000000001", -1);
    AddCodeT(tree, "000000001", -2);
    AddCodeT(tree, "0000000001", -2);
    AddCodeT(tree, "00000000001", -2);
    AddCodeT(tree, "000000000000", -2);
}
}  // namespace

// Both code trees are built once here; every later Unpack call reuses them.
TCCITTDecoder::TCCITTDecoder(uint32_t options, bool reversedBits, uint32_t width, bool wordAligned)
    : options_(options), reversed_(reversedBits), width_(width), wordAligned_(wordAligned)
{
    BuildTree(white_, false);
    BuildTree(black_, true);
}

// Negative sizes count as 0. The whole target is zeroed first, so pixels and rows the data never
// reach stay white. lineBytes_ rounds the width up to whole bytes (width 1728 gives 216). Only
// complete lines count in lineCount_, and width 0 gives 0 lines, so TargetFull is true at once.
void TCCITTDecoder::Start(const uint8_t* source, int32_t packedSize, uint8_t* target, int32_t unpackedSize)
{
    sourceStart_ = source;
    source_ = source;
    packedLeft_ = packedSize > 0 ? packedSize : 0;
    bitsLeft_ = 0;
    target_ = target;
    size_t out = unpackedSize > 0 ? size_t(unpackedSize) : 0;
    if (out) std::memset(target, 0, out);
    lineBytes_ = (size_t(width_) + 7) / 8;
    lineCount_ = lineBytes_ ? out / lineBytes_ : 0;
    lineIndex_ = 0;
    column_ = 0;
    black_now_ = false;
}

// A new source byte is fetched only when the current one is used up, and it is bit-reversed for
// LSB-first data. Bits come out most significant first: with bitsLeft_ = 8 this returns bit 7. The
// bit stays unread until SkipBit.
bool TCCITTDecoder::PeekBit(int& bit)
{
    if (bitsLeft_ == 0) {
        if (packedLeft_ <= 0) return false;
        byte_ = *source_++;
        if (reversed_) byte_ = ReversedBits(byte_);
        --packedLeft_;
        bitsLeft_ = 8;
    }
    bit = (byte_ >> (bitsLeft_ - 1)) & 1;
    return true;
}

void TCCITTDecoder::SkipBit()
{
    // SkipBit only counts down the bits of the byte PeekBit loaded, so a skip that no peek
    // preceded does nothing.
    if (bitsLeft_ > 0) --bitsLeft_;
}

void TCCITTDecoder::DropByteRest()
{
    bitsLeft_ = 0;
}

// Follows the tree while the next bit has a child, consuming each bit. A node without a child for
// the peeked bit is a complete code, and that bit is left for the next code. Example, white: 11011
// reaches 64, then the peeked 0 cannot extend it, so the walk restarts there; 0111 gives 4, and
// the result is 68.
int32_t TCCITTDecoder::ReadRun(bool black)
{
    const TStateArray& tree = black ? black_ : white_;
    int32_t sum = 0;
    int32_t node = 0;
    int bit;
    while (PeekBit(bit)) {
        int32_t next = tree[size_t(node)].child[bit];
        if (next != 0) {
            SkipBit();
            node = next;
            continue;
        }
        // A leaf: its value is a terminating code, a negative code, or a
        // make-up code that the next code completes.
        int32_t value = tree[size_t(node)].value;
        sum += value;
        if (value < 64) return sum;
        // The peeked bit that ended the make-up code is the first bit of the next code, so the
        // walk resumes at the root's child for it and consumes it.
        node = tree[0].child[bit];
        SkipBit();
    }
    // The data ended right after a complete code: it still counts.
    if (node != 0) sum += tree[size_t(node)].value;
    return sum;
}

// Runs are clipped to the rest of the line: column 1700 with width 1728 and run 50 writes 28. A
// white run only moves column_ on, since Start zeroed the target. A black run sets bits, most
// significant bit first.
void TCCITTDecoder::WriteRun(int32_t run, bool black)
{
    if (run <= 0 || TargetFull()) return;
    uint32_t n = uint32_t(std::min<int64_t>(run, int64_t(width_) - column_));
    if (black && n > 0) {
        uint8_t* line = target_ + lineIndex_ * lineBytes_;
        uint32_t x = column_, stop = column_ + n;
        // Head bits up to a byte boundary, whole bytes, then the tail.
        while (x < stop && (x & 7)) {
            line[x >> 3] |= uint8_t(0x80 >> (x & 7));
            ++x;
        }
        // Example: column 3, run 20 gives stop 23. The head sets bits 3..7 (x = 8), memset fills
        // byte 1 (x = 16), and the tail sets bits 16..22.
        if (stop - x >= 8) {
            std::memset(line + (x >> 3), 0xFF, (stop - x) >> 3);
            x += (stop - x) & ~7u;
        }
        while (x < stop) {
            line[x >> 3] |= uint8_t(0x80 >> (x & 7));
            ++x;
        }
    }
    column_ += n;
}

void TCCITTDecoder::EndLine()
{
    // Every line starts on a byte boundary of its own row, even after a line
    // that ended early.
    ++lineIndex_;
    column_ = 0;
    black_now_ = false;
}

// Neither source nor target is moved. Every line starts after an end-of-line code. endedOnEOL
// marks that ReadRun has already consumed that code as -1, so the search for it is skipped.
void TCCITTFax3Decoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    Start(source, packedSize, target, unpackedSize);
    if (width_ == 0) return;
    bool endedOnEOL = false;
    int bit;
    while (HasBits() && !TargetFull()) {
        if (!endedOnEOL) {
            // Find the end-of-line code: eleven zero bits, any fill zeros,
            // then a one.
            int zeros = 0;
            // Counts consecutive zero bits; a one resets the count. After eleven zeros, further
            // fill zeros are skipped and the closing one is consumed. If the data ends before it,
            // decoding stops.
            while (zeros < 11 && PeekBit(bit)) {
                SkipBit();
                zeros = bit ? 0 : zeros + 1;
            }
            while (PeekBit(bit) && bit == 0) SkipBit();
            if (!PeekBit(bit)) break;
            SkipBit();
        }
        endedOnEOL = false;
        bool black = false;
        while (!TargetFull()) {
            if (!HasBits()) break;
            int32_t run = ReadRun(black);
            if (run == -1) {
                endedOnEOL = true;
                break;
            }
            if (run < 0) break;
            WriteRun(run, black);
            // Once the width is reached the line is complete. The bits up to the next end-of-line
            // code are then skipped by the search at the top of the loop.
            if (column_ >= width_) break;
            black = !black;
        }
        EndLine();
    }
}

// Without end-of-line codes, a line ends once width pixels are written. The next line then starts
// on a fresh source byte and, with wordAligned_, on an even offset from the data start: a line
// ending at offset 5 makes the next one start at 6.
void TCCITTMHDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    Start(source, packedSize, target, unpackedSize);
    if (width_ == 0) return;
    bool black = false;
    while (HasBits() && !TargetFull()) {
        int32_t run = ReadRun(black);
        if (run > 0) {
            WriteRun(run, black);
            if (column_ >= width_) {
                EndLine();
                DropByteRest();
                if (wordAligned_ && ((source_ - sourceStart_) & 1) && packedLeft_ > 0) {
                    ++source_;
                    --packedLeft_;
                }
                black = false;
                continue;
            }
            black = !black;
        } else if (run == 0) {
            black = !black;
        }
    }
}
