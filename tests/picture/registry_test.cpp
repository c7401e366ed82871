// The format registry: lookups, the filter text, unknown extensions and the
// readers' list.
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "picture/bitmap.h"
#include "picture/icon.h"
#include "picture/metafile.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Both singletons are reset before and after each test, so registrations made in one test never
// reach another.
struct RegistryTest : ::testing::Test {
    void SetUp() override
    {
        // After this reset the registry holds the four built-in records that the first test
        // counts.
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
    }
    void TearDown() override { SetUp(); }
};

// A bitmap subclass with its own class object, so that its registrations can be told apart from
// TBitmap's.
class TReaderA : public TBitmap {
    MINIARO_GRAPHIC_CLASS()
};
MINIARO_DEFINE_GRAPHIC_CLASS(TReaderA, TBitmap)
}  // namespace

TEST_F(RegistryTest, InitialRecordsAndFilterText)
{
    auto& reg = TFileFormatsList::Instance();
    EXPECT_EQ(reg.Records().size(), 4u);
    // Lookups ignore case ("BMP" finds the bitmap class), and an unknown extension gives null.
    EXPECT_EQ(reg.FindClassByExtension("BMP"), &TBitmap::StaticClass());
    EXPECT_EQ(reg.FindClassByExtension("wmf"), &TMetafile::StaticClass());
    EXPECT_EQ(reg.FindClassByExtension("xyz"), nullptr);
    // For the base class every record is listed as "Description (*.ext)|*.ext", preceded by an
    // "All" entry that joins the extensions with semicolons.
    EXPECT_EQ(reg.FilterText(TGraphic::StaticClass()),
              "All (*.bmp;*.ico;*.emf;*.wmf)|*.bmp;*.ico;*.emf;*.wmf|Bitmaps (*.bmp)|*.bmp|Icons (*.ico)|*.ico|"
              "Enhanced Metafiles (*.emf)|*.emf|Metafiles (*.wmf)|*.wmf");
    // Only records whose class is TBitmap or derives from it are listed; icons are not.
    EXPECT_EQ(reg.FilterText(TBitmap::StaticClass()), "Bitmaps (*.bmp)|*.bmp");
}

TEST_F(RegistryTest, ReaderListPassesDescriptionsOnAndRejectsDuplicates)
{
    auto& list = TFileFormatList::Instance();
    auto& reg = TFileFormatsList::Instance();
    list.RegisterReaderFormat("win", "Truevision images", "", fkRaster, TReaderA::StaticClass());
    list.RegisterReaderFormat("TGA", "", "", fkRaster, TReaderA::StaticClass());
    list.RegisterReaderFormat("scr", "", "Word 5.x screen capture images", fkRaster, TReaderA::StaticClass());
    ASSERT_EQ(reg.Records().size(), 7u);
    // "TGA" was registered without a description yet carries the one given with "win" just before
    // it, and its extension is stored in lower case.
    EXPECT_EQ(reg.Records()[5].Extension, "tga");
    EXPECT_EQ(reg.Records()[5].Description, "Truevision images");
    // A description given in the third argument is used as well.
    EXPECT_EQ(reg.Records()[6].Description, "Word 5.x screen capture images");
    try {
        // "Tga" differs from "TGA" only in case, so it counts as a duplicate; the message quotes
        // the name as passed, and the record count stays at 7.
        list.RegisterReaderFormat("Tga", "x", "", fkRaster, TBitmap::StaticClass());
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Attempt to register Tga twice.");
    }
    EXPECT_EQ(reg.Records().size(), 7u);
    // Newest registration wins; unregistering a class removes derived ones.
    EXPECT_EQ(reg.FindClassByExtension("tga"), &TReaderA::StaticClass());
    // Removes the records of TBitmap and of the derived TReaderA (bmp and tga), while ico, from an
    // unrelated class, stays.
    reg.UnregisterPictureClass(TBitmap::StaticClass());
    EXPECT_EQ(reg.FindClassByExtension("tga"), nullptr);
    EXPECT_EQ(reg.FindClassByExtension("bmp"), nullptr);
    EXPECT_EQ(reg.FindClassByExtension("ico"), &TIcon::StaticClass());
}

TEST_F(RegistryTest, LoadFileKeepsThePreviousPictureOnFailure)
{
    TempDir tmp;
    TPicture p;
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(2, 2);
    b.SaveFile(tmp / "a.bmp");
    p.LoadFile(tmp / "a.bmp");
    ASSERT_EQ(p.Width(), 2);
    struct Case {
        std::string file, message;
    };
    // The upper-case extension still selects the bitmap reader, which then rejects the contents.
    WriteFileText(tmp / "bad.BMP", "not a bitmap, but long enough");
    for (const Case& c : std::vector<Case> {
             {tmp / "photo.XYZ", "Unknown picture file extension (.XYZ)"},
             {tmp / "noext", "Unknown picture file extension (.)"},
             {tmp / "dir.d/name", "Unknown picture file extension (.)"},
             {tmp / "missing.bmp", "Cannot open file \"" + (tmp / "missing.bmp") + "\". No such file or directory"},
             {tmp / "bad.BMP", "Bitmap image is not valid"}}) {
        try {
            p.LoadFile(c.file);
            ADD_FAILURE() << c.file;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Each failure leaves the 2-pixel-wide picture loaded earlier.
        EXPECT_EQ(p.Width(), 2);
    }
}
