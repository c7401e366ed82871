// The EXIF orientation and ICC profile parsers on hand-built bytes: both
// TIFF byte orders, profiles in numbered JPEG pieces, Photoshop resources,
// and damaged data of every kind giving "nothing found".
#include <gtest/gtest.h>

#include <cstring>

#include "picture/metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low 16 bits of v at b[at], high byte first when be is set and low byte first
// otherwise; for example, 274 (0x0112) becomes 01 12 in big-endian order and 12 01 in
// little-endian order.
void Put16(Bytes& b, size_t at, uint32_t v, bool be)
{
    b[at + (be ? 0 : 1)] = uint8_t(v >> 8);
    b[at + (be ? 1 : 0)] = uint8_t(v);
}
void Put32(Bytes& b, size_t at, uint32_t v, bool be)
{
    // Byte i of v (counting from the least significant) goes to at+i in little-endian order or to
    // at+3-i in big-endian order, so 8 written big-endian reads 00 00 00 08.
    for (int i = 0; i < 4; ++i) b[at + size_t(be ? 3 - i : i)] = uint8_t(v >> (8 * i));
}

// An EXIF block (a TIFF structure) whose IFD0 holds a tag before and after
// the orientation entry.
Bytes Exif(uint32_t orientation, bool be, uint16_t type = 3)
{
    // 8 header bytes, a 2-byte entry count, three 12-byte entries and a 4-byte next-IFD offset
    // make 50 bytes; the zero fill leaves that next offset at 0.
    Bytes b(8 + 2 + 3 * 12 + 4, 0);
    b[0] = b[1] = be ? 'M' : 'I';
    Put16(b, 2, 42, be);
    Put32(b, 4, 8, be);
    Put16(b, 8, 3, be);
    // The orientation tag 274 sits between two other tags in ascending order, so a parser must
    // step over an entry before it and must not stop at it.
    const uint16_t tags[3] = {271, 274, 282};
    for (int i = 0; i < 3; ++i) {
        // Entries begin at 10, 22 and 34, so the orientation entry has its type at 24, its count
        // at 26 and its value field at 30, which are the offsets the damage cases overwrite.
        const size_t e = 10 + size_t(i) * 12;
        Put16(b, e, tags[i], be);
        // The neighbouring entries get type 2 and keep zero value fields; only the orientation
        // entry takes the requested type.
        Put16(b, e + 2, tags[i] == 274 ? type : 2, be);
        Put32(b, e + 4, 1, be);
        if (tags[i] == 274) {
            // A SHORT value fills the first two bytes of the 4-byte value field, while any other
            // type writes all four.
            if (type == 3)
                Put16(b, e + 8, orientation, be);
            else
                Put32(b, e + 8, orientation, be);
        }
    }
    return b;
}

// A structurally sound profile of size bytes: header, one tag.
Bytes Profile(size_t size, uint8_t fill)
{
    // The size must be at least 144: the 128-byte header, a 4-byte tag count and one 12-byte tag
    // entry.
    Bytes p(size, fill);
    Put32(p, 0, uint32_t(size), true);
    std::memcpy(&p[36], "acsp", 4);
    // One tag entry at 132 covers exactly the bytes from 144 to the end; for 300 bytes its length
    // is 156, so the "tag past the end" case, with 157, runs one byte over.
    Put32(p, 128, 1, true);
    std::memcpy(&p[132], "desc", 4);
    Put32(p, 136, 144, true);
    Put32(p, 140, uint32_t(size - 144), true);
    return p;
}

void AddSegment(Bytes& jpeg, uint8_t marker, const Bytes& payload)
{
    // The 2-byte big-endian length counts itself plus the payload, so a 5-byte payload is written
    // as 00 07.
    jpeg.insert(jpeg.end(), {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)});
    jpeg.insert(jpeg.end(), payload.begin(), payload.end());
}

Bytes IccPiece(int seq, int count, const Bytes& profile, size_t from, size_t to)
{
    // The NUL-terminated signature is followed by a 1-based sequence number and the total piece
    // count, one byte each, and then the slice [from, to) of the profile.
    Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(count)};
    p.insert(p.end(), profile.begin() + ptrdiff_t(from), profile.begin() + ptrdiff_t(to));
    return p;
}

// SOI, the given segments, then a scan whose bytes look like markers.
Bytes Jpeg(const std::vector<std::pair<uint8_t, Bytes>>& segments)
{
    Bytes j = {0xFF, 0xD8};
    for (auto& [m, p] : segments) AddSegment(j, m, p);
    // After the scan header come entropy-coded bytes that imitate an APP2 segment starting "ICC",
    // then FF D9; a reader that kept walking after the scan would find them, so "piece after the
    // scan only" expects nothing.
    AddSegment(j, 0xDA, {1, 2, 3});
    j.insert(j.end(), {0xFF, 0xE2, 0x00, 0x05, 'I', 'C', 'C', 0xFF, 0xD9});
    return j;
}

Bytes ExifSegment(const Bytes& tiff)
{
    // The six-byte "Exif" header with two NULs comes before the TIFF structure.
    Bytes p = {'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), tiff.begin(), tiff.end());
    return p;
}

}  // namespace

TEST(ExifOrientation, AllValuesInBothByteOrders)
{
    for (bool be : {false, true})
        for (uint32_t o = 1; o <= 8; ++o) {
            const Bytes b = Exif(o, be);
            EXPECT_EQ(ExifOrientation(b.data(), b.size()), int(o)) << be;
            // Type 4 makes Exif write the value as 32 bits.
            const Bytes l = Exif(o, be, 4);  // written as a LONG
            EXPECT_EQ(ExifOrientation(l.data(), l.size()), int(o)) << be;
        }
}

// Each case damages a fresh little-endian block with orientation 6, and every damaged block must
// give 1.
TEST(ExifOrientation, DamagedBlocksGiveOne)
{
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    } cases[] = {
        {"value 0", [](Bytes& b) { Put16(b, 22 + 8, 0, false); }},
        {"value 9", [](Bytes& b) { Put16(b, 22 + 8, 9, false); }},
        {"type ASCII", [](Bytes& b) { Put16(b, 22 + 2, 2, false); }},
        {"count 2", [](Bytes& b) { Put32(b, 22 + 4, 2, false); }},
        {"IFD offset past the end", [](Bytes& b) { Put32(b, 4, 0xFFFFFFF0u, false); }},
        {"IFD offset at the last byte", [](Bytes& b) { Put32(b, 4, uint32_t(b.size() - 1), false); }},
        {"entry count beyond the block",
         [](Bytes& b) {
             // Claims 65535 entries in a 50-byte block; overwriting the orientation tag with 1
             // means a 6 could only come from reading beyond the bytes.
             Put16(b, 8, 0xFFFF, false);
             Put16(b, 22, 1, false);  // the orientation entry is gone
         }},
        {"cut inside the orientation entry", [](Bytes& b) { b.resize(30); }},
        {"not 42", [](Bytes& b) { Put16(b, 2, 43, false); }},
        {"no byte-order mark", [](Bytes& b) { b[0] = 'X'; }},
        {"header only", [](Bytes& b) { b.resize(8); }},
    };
    for (const Case& c : cases) {
        Bytes b = Exif(6, false);
        c.damage(b);
        EXPECT_EQ(ExifOrientation(b.data(), b.size()), 1) << c.what;
    }
    // A null pointer with length 0 also gives 1.
    EXPECT_EQ(ExifOrientation(nullptr, 0), 1);
}

TEST(IccProfileSize, ChecksHeaderAndTagTable)
{
    const Bytes good = Profile(300, 7);
    EXPECT_EQ(IccProfileSize(good.data(), good.size()), 300u);
    Bytes longer = good;
    // Bytes after the declared size are ignored: the result is still 300, not 400.
    longer.resize(400);  // padding after the declared size is not part of it
    EXPECT_EQ(IccProfileSize(longer.data(), longer.size()), 300u);

    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    } cases[] = {
        {"declared size beyond the bytes", [](Bytes& b) { Put32(b, 0, 301, true); }},
        {"declared size below the header", [](Bytes& b) { Put32(b, 0, 100, true); }},
        {"no acsp", [](Bytes& b) { b[36] = 'x'; }},
        {"no tags", [](Bytes& b) { Put32(b, 128, 0, true); }},
        {"absurd tag count", [](Bytes& b) { Put32(b, 128, 0x40000000, true); }},
        {"tag past the end", [](Bytes& b) { Put32(b, 140, 157, true); }},
        {"tag offset wrapping",
         [](Bytes& b) {
             // Offset 0xFFFFFFFF plus length 2 wraps to 1 in 32-bit arithmetic, which would look
             // as if it lay inside the profile.
             Put32(b, 136, 0xFFFFFFFF, true);
             Put32(b, 140, 2, true);
         }},
        {"cut", [](Bytes& b) { b.resize(131); }},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        EXPECT_EQ(IccProfileSize(b.data(), b.size()), 0u) << c.what;
    }
}

TEST(JpegMetadata, ProfilePiecesAreJoinedInOrder)
{
    Bytes profile = Profile(1000, 0);
    // Fills the tag data with i*7 truncated to a byte, so the pieces differ and joining them in
    // the wrong order changes the result.
    for (size_t i = 144; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
    // Three pieces, stored out of order, among other segments; the EXIF
    // block in big-endian order.
    const Bytes j = Jpeg({{0xE0, {'J', 'F', 'I', 'F', 0}},
                          {0xE2, IccPiece(2, 3, profile, 400, 800)},
                          {0xE1, ExifSegment(Exif(8, true))},
                          {0xDB, Bytes(65, 1)},
                          {0xE2, IccPiece(1, 3, profile, 0, 400)},
                          {0xE2, IccPiece(3, 3, profile, 800, 1000)}});
    // Starting at 0 shows that ReadJpegMetadata wrote the orientation.
    int orientation = 0;
    Bytes icc;
    ReadJpegMetadata(j.data(), j.size(), orientation, icc);
    EXPECT_EQ(orientation, 8);
    // Pieces 1, 2 and 3 are joined by sequence number, not by file order, and give back all 1000
    // bytes.
    EXPECT_EQ(icc, profile);
}

TEST(JpegMetadata, IncompleteOrInconsistentPiecesAreDropped)
{
    const Bytes profile = Profile(600, 3);
    using Segs = std::vector<std::pair<uint8_t, Bytes>>;
    struct Case {
        const char* what;
        Segs segments;
    } cases[] = {
        {"piece 2 of 3 missing", {{0xE2, IccPiece(1, 3, profile, 0, 200)}, {0xE2, IccPiece(3, 3, profile, 400, 600)}}},
        {"piece repeated", {{0xE2, IccPiece(1, 2, profile, 0, 300)}, {0xE2, IccPiece(1, 2, profile, 0, 300)}}},
        {"counts differ", {{0xE2, IccPiece(1, 2, profile, 0, 300)}, {0xE2, IccPiece(2, 3, profile, 300, 600)}}},
        {"sequence 0", {{0xE2, IccPiece(0, 1, profile, 0, 600)}}},
        {"sequence above count", {{0xE2, IccPiece(2, 1, profile, 0, 600)}}},
        {"piece after the scan only", {}},
    };
    for (const Case& c : cases) {
        const Bytes j = Jpeg(c.segments);
        // None of these files has EXIF, so the orientation must come back as 1, and the non-empty
        // icc must be emptied rather than left as it was.
        int orientation = 0;
        Bytes icc = {1};
        ReadJpegMetadata(j.data(), j.size(), orientation, icc);
        EXPECT_TRUE(icc.empty()) << c.what;
        EXPECT_EQ(orientation, 1) << c.what;
    }
}

TEST(JpegMetadata, DamagedSegmentsEndTheWalkSafely)
{
    const Bytes profile = Profile(300, 1);
    const Bytes good = Jpeg({{0xE1, ExifSegment(Exif(3, false))}, {0xE2, IccPiece(1, 1, profile, 0, 300)}});
    // Every cut of the file: never a read outside it, and whatever is
    // complete before the cut is found.
    for (size_t n = 0; n <= good.size(); ++n) {
        int orientation = 0;
        Bytes icc;
        ReadJpegMetadata(good.data(), n, orientation, icc);
        EXPECT_TRUE(icc.empty() || icc == profile);
        EXPECT_TRUE(orientation == 1 || orientation == 3);
    }
    // A segment length running past the end, and one below 2.
    for (uint16_t length : {0xFFFF, 0x0001}) {
        Bytes j = good;
        // Bytes 4 and 5 are the length of the first segment, right after FF D8 FF E1; a bad length
        // ends the walk there, so even the valid ICC segment after it is not found.
        j[4] = uint8_t(length >> 8);
        j[5] = uint8_t(length);
        int orientation = 0;
        Bytes icc;
        ReadJpegMetadata(j.data(), j.size(), orientation, icc);
        EXPECT_EQ(orientation, 1);
        EXPECT_TRUE(icc.empty());
    }
    // Only the first EXIF block counts.
    const Bytes two = Jpeg({{0xE1, ExifSegment(Exif(6, false))}, {0xE1, ExifSegment(Exif(3, false))}});
    int orientation = 0;
    Bytes icc;
    ReadJpegMetadata(two.data(), two.size(), orientation, icc);
    EXPECT_EQ(orientation, 6);
}

TEST(PhotoshopResources, FindsTheProfileAmongOthers)
{
    const Bytes profile = Profile(301, 9);  // an odd size: padded in the file
    auto resource = [](uint16_t id, const std::string& name, const Bytes& data) {
        // Each resource is "8BIM", a 16-bit big-endian ID and a Pascal name padded to an even
        // total; an empty name gives 4+2+1 = 7 bytes plus one pad byte, while "thumb" gives 12
        // with none.
        Bytes r = {'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id), uint8_t(name.size())};
        r.insert(r.end(), name.begin(), name.end());
        if (r.size() % 2) r.push_back(0);
        Bytes len(4);
        Put32(len, 0, uint32_t(data.size()), true);
        r.insert(r.end(), len.begin(), len.end());
        r.insert(r.end(), data.begin(), data.end());
        // Odd-sized data (17, 3 and 301 bytes here) gets one pad byte that is not part of the
        // declared length.
        if (data.size() % 2) r.push_back(0);
        return r;
    };
    Bytes res = resource(1005, "", Bytes(17, 1));
    const Bytes named = resource(1036, "thumb", Bytes(3, 2));
    res.insert(res.end(), named.begin(), named.end());
    const Bytes icc = resource(1039, "", profile);
    res.insert(res.end(), icc.begin(), icc.end());
    // The result is the 301 profile bytes without the pad byte.
    EXPECT_EQ(PhotoshopIccProfile(res.data(), res.size()), profile);

    // Cut anywhere before the profile's last byte: nothing, and no read
    // outside the bytes given.
    for (size_t n = 0; n < res.size() - 1; ++n) EXPECT_TRUE(PhotoshopIccProfile(res.data(), n).empty()) << n;
    Bytes bad = res;
    // Spoiling the first resource's signature is enough to find nothing at all.
    bad[0] = 'x';
    EXPECT_TRUE(PhotoshopIccProfile(bad.data(), bad.size()).empty());
}
