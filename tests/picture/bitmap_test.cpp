// The bitmap model: sizing, encodings, row addressing, copy-on-write and the
// transparent colour.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "testsupport.h"

// A new bitmap starts with the device encoding. Setting only the width leaves it empty until the
// height is set too. At 24 bits a 3-pixel row holds 9 bytes, padded to a stride of 12, so two rows
// make 24 bytes.
TEST(Bitmap, New24BitBitmapIsWhiteAfterSizing)
{
    TBitmap b;
    EXPECT_EQ(b.PixelEncoding(), peDevice);
    b.SetPixelEncoding(pe24Bit);
    b.SetWidth(3);
    EXPECT_TRUE(b.Empty());
    b.SetHeight(2);
    ASSERT_FALSE(b.Empty());
    EXPECT_EQ(b.Stride(), 12u);
    const TBitmapImage& im = b.Image();
    EXPECT_EQ(im.Pixels.size(), 24u);
    // RowData(0) is the top row, stored last: 12 bytes into the store.
    EXPECT_EQ(b.RowData(0), b.MutableImage().Pixels.data() + 12);
    // Only the 9 pixel bytes of each row are checked for white; the 3 padding bytes are not.
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i) EXPECT_EQ(b.ConstRowData(y)[i], 0xFF);
    EXPECT_EQ(b.RowPitch(), -12);
}

TEST(Bitmap, RowDataOutOfRangeRaises)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(2, 2);
    // For a height of 2, both -1 and 2 fall outside the rows 0..1.
    for (int y : {-1, 2}) {
        try {
            b.RowData(y);
            FAIL();
        } catch (const EInvalidGraphicOperation& e) {
            EXPECT_STREQ(e.what(), "Scan line index out of range");
        }
    }
}

// CopyPicture makes both bitmaps point at one image. Writing through the mutable RowData gives b
// its own copy, while a keeps the original white pixel.
TEST(Bitmap, CopiesShareStorageUntilAChange)
{
    TBitmap a;
    a.SetPixelEncoding(pe24Bit);
    a.SetSize(2, 2);
    TBitmap b;
    b.CopyPicture(&a);
    EXPECT_EQ(&a.Image(), &b.Image());
    b.RowData(0)[0] = 7;
    EXPECT_NE(&a.Image(), &b.Image());
    EXPECT_EQ(a.ConstRowData(0)[0], 0xFF);
    EXPECT_EQ(b.ConstRowData(0)[0], 7);
}

TEST(Bitmap, TransparentColor)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(2, 2);
    // With a height of 2, row 1 is the bottom row, and its first pixel supplies the transparent
    // colour until one is set.
    uint8_t* bottom = b.RowData(1);
    bottom[0] = 0xFF, bottom[1] = 0, bottom[2] = 0;  // pure blue
    // Pure blue, stored as the bytes FF,00,00, reads back as 0x02FF0000. White gives 0x02FFFFFF
    // once set, and setting it also marks the colour as fixed.
    EXPECT_EQ(uint32_t(b.TransparentColor()), 0x02FF0000u);
    b.SetTransparentColor(clWhite);
    EXPECT_EQ(uint32_t(b.TransparentColor()), 0x02FFFFFFu);
    EXPECT_TRUE(b.TransparentColorFixed());

    TBitmap mono;
    // Even with a palette of two black entries, the expected transparent colour is the white
    // value.
    mono.Allocate(4, 4, pe1Bit, {TRGBQuad {0, 0, 0, 0}, TRGBQuad {0, 0, 0, 0}});
    EXPECT_EQ(uint32_t(mono.TransparentColor()), 0x02FFFFFFu);
}

TEST(Bitmap, IndexedTopDownConvertsTo24BitBottomUp)
{
    TBitmap b;
    std::vector<TRGBQuad> table(256);
    table[1] = TRGBQuad {10, 20, 30, 0};
    table[2] = TRGBQuad {40, 50, 60, 0};
    // The last argument makes the 8-bit rows top-down. Converting to 24 bits looks up each index
    // in the table: index 1 becomes bytes 10,20,30 at row 0, and index 2 at pixel 1 of row 1
    // becomes bytes 3..5, that is 40,50,60.
    b.Allocate(2, 2, pe8Bit, table, true);
    b.RowData(0)[0] = 1;
    b.RowData(1)[1] = 2;
    b.SetPixelEncoding(pe24Bit);
    EXPECT_GT(b.Image().StoredHeight, 0);
    EXPECT_EQ(b.ConstRowData(0)[0], 10);
    EXPECT_EQ(b.ConstRowData(0)[2], 30);
    EXPECT_EQ(b.ConstRowData(1)[3], 40);
    EXPECT_EQ(b.ConstRowData(1)[5], 60);
    try {
        b.SetPixelEncoding(peCustom);
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Invalid pixel format");
    }
}

TEST(Bitmap, ResizeKeepsTopLeftAndFillsWithWhite)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(1, 1);
    b.RowData(0)[0] = 1, b.RowData(0)[1] = 2, b.RowData(0)[2] = 3;
    // Growing from 1x1 to 2x2 keeps the top-left pixel and fills every new byte with 0xFF.
    b.SetSize(2, 2);
    EXPECT_EQ(b.ConstRowData(0)[0], 1);
    EXPECT_EQ(b.ConstRowData(0)[3], 0xFF);
    EXPECT_EQ(b.ConstRowData(1)[0], 0xFF);
}

TEST(Bitmap, DrawingABitmapHonoursTransparency)
{
    TBitmap src;
    src.SetPixelEncoding(pe24Bit);
    src.SetSize(2, 1);
    uint8_t* r = src.RowData(0);
    r[0] = 1, r[1] = 2, r[2] = 3;
    r[3] = 0, r[4] = 0, r[5] = 0xFF;  // red: the fixed transparent colour
    src.SetTransparentColor(RGBColor(255, 0, 0));
    src.SetTransparent(true);
    TBitmap dst;
    dst.SetPixelEncoding(pe24Bit);
    dst.SetSize(2, 1);
    // The red pixel matches the fixed transparent colour, so it is skipped and the second
    // destination pixel stays white. Pixels returns the first pixel as RGB, the reverse of the
    // stored 1,2,3.
    dst.Canvas().DrawPicture(0, 0, &src);
    EXPECT_EQ(dst.ConstRowData(0)[0], 1);
    EXPECT_EQ(dst.ConstRowData(0)[5], 0xFF);
    EXPECT_EQ(dst.ConstRowData(0)[3], 0xFF);  // left white
    EXPECT_EQ(dst.Canvas().Pixels(0, 0), RGBColor(3, 2, 1));
}

TEST(Bitmap, PictureBitmapReplacesOtherPicturesAndCopyErrors)
{
    TPicture p;
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(4, 4);
    p.SetGraphic(&b);
    EXPECT_EQ(p.Width(), 4);
    // SetGraphic stores its own bitmap object, yet that object shares b's image storage.
    EXPECT_NE(p.Graphic(), &b);  // the picture holds a copy
    EXPECT_EQ(&p.Bitmap().Image(), &b.Image());
    try {
        TBitmap c;
        // Copying from null through the base class must neither throw nor leave pixels behind.
        static_cast<TGraphic&>(c).CopyPicture(nullptr);
        EXPECT_TRUE(c.Empty());
    } catch (...) {
        FAIL();
    }
}

namespace {
// A bitmap file that grows while it is read, as a download still arriving
// does: the reader has its bytes, then more arrive.
class TDownloadingBitmap : public TBitmap {
public:
    std::string path;
    void LoadFromStream(TStream& stream) override
    {
        // The file grows only after the base reader has consumed the stream, so its size differs
        // between the start and the end of the load.
        TBitmap::LoadFromStream(stream);
        if (FILE* f = std::fopen(path.c_str(), "ab")) {
            std::fputs("more bytes", f);
            std::fclose(f);
        }
    }
};
}  // namespace

// Loading a file refuses it when it changed while it was read, so the job
// fails (and keeps an earlier thumbnail) rather than make a thumbnail of a
// picture cut short.
TEST(Bitmap, LoadFileRefusesAFileThatChangedWhileItWasRead)
{
    testing_support::TempDir dir;
    const std::string path = dir / "photo.bmp";
    {
        TBitmap b;
        b.SetPixelEncoding(pe24Bit);
        b.SetSize(4, 3);
        b.SaveFile(path);
    }
    TBitmap steady;
    EXPECT_NO_THROW(steady.LoadFile(path));
    TDownloadingBitmap growing;
    growing.path = path;
    try {
        growing.LoadFile(path);
        ADD_FAILURE() << "no error";
    } catch (const EFileStreamError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The file \"" + path + "\" changed while it was being read. Try again once it is complete");
    }
}
