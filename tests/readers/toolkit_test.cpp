// The pieces every reader is built from: byte-order loads, the header peek
// of the content tests, and the guards that run before a reader allocates.
#include <gtest/gtest.h>

#include "base/byteorder.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "readers/rastergraphic.h"

namespace {

// Exposes the protected guards.
struct TGuards : TRasterGraphic {
    using TRasterGraphic::CheckImageSize;
    using TRasterGraphic::ReadBlock;
    using TRasterGraphic::RequireBytes;
};

TEST(ReaderToolkit, ByteOrder)
{
    const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(LoadU16LE(b), 0x0201);
    EXPECT_EQ(LoadU16BE(b), 0x0102);
    EXPECT_EQ(LoadU32LE(b), 0x04030201u);
    EXPECT_EQ(LoadU32BE(b), 0x01020304u);
    EXPECT_EQ(LoadU64LE(b), 0x0807060504030201ull);
    EXPECT_EQ(LoadU64BE(b), 0x0102030405060708ull);
    EXPECT_EQ(LoadU32(b, true), LoadU32BE(b));
    uint8_t out[4];
    StoreU32BE(out, 0xA1B2C3D4u);
    EXPECT_EQ(LoadU32BE(out), 0xA1B2C3D4u);
    StoreU32LE(out, 0xA1B2C3D4u);
    EXPECT_EQ(LoadU32LE(out), 0xA1B2C3D4u);
}

TEST(ReaderToolkit, PeekHeaderPutsThePositionBack)
{
    const uint8_t data[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    TMemoryStream s(data, sizeof data);
    s.SetPosition(1);
    uint8_t h[3];
    EXPECT_TRUE(PeekHeader(s, h, 3, 4));  // 5 remain: more than 4
    EXPECT_EQ(h[0], 'b');
    EXPECT_EQ(s.Position(), 1);
    EXPECT_FALSE(PeekHeader(s, h, 3, 5));  // not more than 5
    EXPECT_EQ(s.Position(), 1);
    s.SetPosition(4);
    EXPECT_FALSE(PeekHeader(s, h, 3, 0));  // only 2 bytes to read
    EXPECT_EQ(s.Position(), 4);
}

TEST(ReaderToolkit, GuardsRefuseBeforeAllocating)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    TMemoryStream s(data, sizeof data);
    s.SetPosition(1);
    EXPECT_NO_THROW(TGuards::RequireBytes(s, 3));
    EXPECT_THROW(TGuards::RequireBytes(s, 4), EReadError);
    // A claimed block far larger than the data is refused without allocating it.
    EXPECT_THROW(TGuards::ReadBlock(s, uint64_t(1) << 40), EReadError);
    EXPECT_EQ(TGuards::ReadBlock(s, 2), (std::vector<uint8_t> {2, 3}));

    EXPECT_NO_THROW(TGuards::CheckImageSize(0, 0xFFFFFFFFu, 32));  // empty picture
    EXPECT_NO_THROW(TGuards::CheckImageSize(6000, 4000, 32));
    EXPECT_THROW(TGuards::CheckImageSize(65535, 65535, 32), EOutOfResources);
    EXPECT_THROW(TGuards::CheckImageSize(uint64_t(1) << 31, 1, 1), EOutOfResources);
    EXPECT_THROW(TGuards::CheckImageSize(1, uint64_t(1) << 40, 1), EOutOfResources);
    // Rows are padded to 4 bytes: 1-bit rows of 1 pixel still take 4 bytes.
    EXPECT_THROW(TGuards::CheckImageSize(1, PixelBudget() / 4 + 1, 1), EOutOfResources);
}

TEST(ReaderToolkit, ReadAvailableZeroFillsWhatIsMissing)
{
    const uint8_t data[3] = {7, 8, 9};
    TMemoryStream s(data, sizeof data);
    uint8_t row[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ReadAvailable(s, row, sizeof row), 3u);
    EXPECT_EQ(std::vector<uint8_t>(row, row + 6), (std::vector<uint8_t> {7, 8, 9, 0, 0, 0}));
}

}  // namespace
