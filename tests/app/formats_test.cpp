// The whole start-up registration: the picture format registry's 48 records,
// the filter text built from them, which class reads which extension, the
// supported-file test, and what shutdown takes back.
#include <gtest/gtest.h>

#include <string>

#include "app/formats.h"
#include "app/job.h"
#include "base/streams.h"
#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "picture/icon.h"
#include "picture/metafile.h"
#include "picture/registry.h"
#include "readers/autodesk.h"
#include "readers/cut.h"
#include "readers/pcd.h"
#include "readers/pcx.h"
#include "readers/ppm.h"
#include "readers/psd.h"
#include "readers/psp.h"
#include "readers/rla.h"
#include "readers/sgi.h"
#include "readers/targa.h"
#include "readers/tiff.h"

namespace {

struct FormatsTest : ::testing::Test {
    void SetUp() override
    {
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
        RegisterPictureFormats();
    }
    void TearDown() override
    {
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
    }
};

// Newest record first: the PNG and GIF pictures, then the readers' forty
// records from the last to the first, the two JPEG records and the four
// initial ones.
const char* const kFilterText =
    "All "
    "(*.png;*.gif;*.png;*.psp;*.cut;*.gif;*.pcd;*.pic;*.cel;*.pbm;*.pgm;*.ppm;*.pdd;*.psd;*.bw;*.rgb;*.rgba;*.sgi;*."
    "rla;*.rpf;*.scr;*.pcc;*.pcx;*.eps;*.fax;*.tif;*.tiff;*.icb;*.tga;*.vda;*.vst;*.win;*.dib;*.rle;*.jpeg;*.jpe;*.jpg;"
    "*.jfif;*.emf;*.wmf;*.ico;*.bmp;*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf)"
    "|*.png;*.gif;*.png;*.psp;*.cut;*.gif;*.pcd;*.pic;*.cel;*.pbm;*.pgm;*.ppm;*.pdd;*.psd;*.bw;*.rgb;*.rgba;*.sgi;*."
    "rla;*.rpf;*.scr;*.pcc;*.pcx;*.eps;*.fax;*.tif;*.tiff;*.icb;*.tga;*.vda;*.vst;*.win;*.dib;*.rle;*.jpeg;*.jpe;*.jpg;"
    "*.jfif;*.emf;*.wmf;*.ico;*.bmp;*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf"
    "|Portable Network Graphics (*.png)|*.png|GIF Image (*.gif)|*.gif"
    "|Portable network graphic images (*.png)|*.png|Paintshop Pro images (*.psp)|*.psp"
    "|Dr. Halo images (*.cut)|*.cut|CompuServe images (*.gif)|*.gif|Kodak Photo-CD images (*.pcd)|*.pcd"
    "|Autodesk images (*.pic)|*.pic|Autodesk images (*.cel)|*.cel|Portable bitmap images (*.pbm)|*.pbm"
    "|Portable gray map images (*.pgm)|*.pgm|Portable pixel map images (*.ppm)|*.ppm"
    "|Photoshop images (*.pdd)|*.pdd|Photoshop images (*.psd)|*.psd|SGI black/white images (*.bw)|*.bw"
    "|SGI true color images (*.rgb)|*.rgb|SGI true color images with alpha (*.rgba)|*.rgba"
    "|SGI true color images (*.sgi)|*.sgi|Alias/Wavefront images (*.rla)|*.rla"
    "|Alias/Wavefront images (*.rpf)|*.rpf|Word 5.x screen capture images (*.scr)|*.scr"
    "|ZSoft Paintbrush images (*.pcc)|*.pcc|ZSoft Paintbrush images (*.pcx)|*.pcx"
    "|Encapsulated Postscript images (*.eps)|*.eps|GFI fax images (*.fax)|*.fax|PC TIF images (*.tif)"
    "|*.tif|Macintosh TIFF images (*.tiff)|*.tiff|Truevision images (*.icb)|*.icb"
    "|Truevision images (*.tga)|*.tga|Truevision images (*.vda)|*.vda|Truevision images (*.vst)|*.vst"
    "|Truevision images (*.win)|*.win|Device independant Windows bitmaps (*.dib)|*.dib"
    "|Run length encoded Windows bitmaps (*.rle)|*.rle|JPEG images (*.jpeg)|*.jpeg|JPE images (*.jpe)"
    "|*.jpe|JPG images (*.jpg)|*.jpg|JFIF images (*.jfif)|*.jfif|Windows enhanced meta files (*.emf)"
    "|*.emf|Windows metafiles (*.wmf)|*.wmf|Windows icons (*.ico)|*.ico|Windows bitmaps (*.bmp)|*.bmp"
    "|JPEG Image File (*.jpg)|*.jpg|JPEG Image File (*.jpeg)|*.jpeg|Bitmaps (*.bmp)|*.bmp|Icons (*.ico)"
    "|*.ico|Enhanced Metafiles (*.emf)|*.emf|Metafiles (*.wmf)|*.wmf";

TEST_F(FormatsTest, FilterTextListsAllFortyEightRecords)
{
    const auto& reg = TFileFormatsList::Instance();
    EXPECT_EQ(reg.Records().size(), 48u);
    std::string text = reg.FilterText(TGraphic::StaticClass());
    EXPECT_EQ(text.size(), 2218u);
    EXPECT_EQ(text, kFilterText);
}

TEST_F(FormatsTest, NewestRegistrationOfAnExtensionWins)
{
    struct Case {
        const char* ext;
        const TGraphicClass& cls;
    };
    const Case cases[] = {
        {"GIF", TGIFImage::StaticClass()},        {"png", TPNGObject::StaticClass()},
        {"JPE", TJPEGImage::StaticClass()},       {"jfif", TJPEGImage::StaticClass()},
        {"tga", TTargaGraphic::StaticClass()},    {"icb", TTargaGraphic::StaticClass()},
        {"fax", TTIFFGraphic::StaticClass()},     {"eps", TEPSGraphic::StaticClass()},
        {"pcx", TPCXGraphic::StaticClass()},      {"scr", TPCXGraphic::StaticClass()},
        {"rpf", TRLAGraphic::StaticClass()},      {"rla", TRLAGraphic::StaticClass()},
        {"sgi", TSGIGraphic::StaticClass()},      {"bw", TSGIGraphic::StaticClass()},
        {"pdd", TPSDGraphic::StaticClass()},      {"pbm", TPPMGraphic::StaticClass()},
        {"cel", TAutodeskGraphic::StaticClass()}, {"pic", TAutodeskGraphic::StaticClass()},
        {"pcd", TPCDGraphic::StaticClass()},      {"cut", TCUTGraphic::StaticClass()},
        {"psp", TPSPGraphic::StaticClass()},      {"dib", TBitmap::StaticClass()},
        {"wmf", TMetafile::StaticClass()},        {"ico", TIcon::StaticClass()},
    };
    for (const Case& c : cases) EXPECT_EQ(TFileFormatsList::Instance().FindClassByExtension(c.ext), &c.cls) << c.ext;
    EXPECT_EQ(TFileFormatsList::Instance().FindClassByExtension("pc"), nullptr);
}

TEST_F(FormatsTest, SupportedFileTestIsASubstringOfTheFilterText)
{
    for (const char* yes : {"a.TIF", "a.tiff", "a.jp", "a.x", "a.pc", "a.rg", "a.Psd", "a.PBM", "a.rpf", "a.cut"})
        EXPECT_TRUE(IsSupportedImage(yes)) << yes;
    for (const char* no : {"a.txt", "a.zz", "noext", "a.pcxx"}) EXPECT_FALSE(IsSupportedImage(no)) << no;
}

TEST_F(FormatsTest, ShutdownTakesBackTheReadersButNotTheirBorrowedRecords)
{
    UnregisterPictureFormats();
    // Left: the four initial records, the readers' rows for classes of other
    // modules (bmp, ico, wmf, emf), and rle and dib, whose class keeps a
    // registration in the readers' list.
    std::string left;
    for (const TFileFormat& f : TFileFormatsList::Instance().Records()) left += f.Extension + " ";
    EXPECT_EQ(left, "wmf emf ico bmp bmp ico wmf emf rle dib ");
}

}  // namespace

TEST_F(FormatsTest, ClassForContentNamesOnlyUnmistakableSignatures)
{
    struct Case {
        std::string head;
        const TGraphicClass* cls;
    };
    std::string emf(44, '\0');
    emf[0] = 1;
    emf.replace(40, 4, " EMF");
    std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
    std::string bmpOddHeader = bmp;
    bmpOddHeader[14] = 41;
    // A binary EPS header: its PostScript section at 30, 1 byte long.
    std::string eps = std::string("\xC5\xD0\xD3\xC6", 4) + std::string(16, '\0') + std::string("\x1F\0\0\0\1\0\0\0", 8);
    std::string psp = "Paint Shop Pro Image File\n\x1A" + std::string(5, '\0') + std::string("\x05\0", 2);
    std::string pcd(2048, '\0');
    pcd += "PCD_IPI";
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\n....", &TPNGObject::StaticClass()},
        {"\xFF\xD8\xFF\xE0", &TJPEGImage::StaticClass()},
        {"GIF89a", &TGIFImage::StaticClass()},
        {"GIF87a", &TGIFImage::StaticClass()},
        {std::string("II*\0", 4), &TTIFFGraphic::StaticClass()},
        {std::string("MM\0*", 4), &TTIFFGraphic::StaticClass()},
        {eps, &TEPSGraphic::StaticClass()},
        {std::string("8BPS\x00\x01", 6), &TPSDGraphic::StaticClass()},
        {psp, &TPSPGraphic::StaticClass()},
        {emf, &TMetafile::StaticClass()},
        {"\xD7\xCD\xC6\x9A", &TMetafile::StaticClass()},
        {std::string("\0\0\1\0\1\0", 6), &TIcon::StaticClass()},
        {bmp, &TBitmap::StaticClass()},
        {"P6\n", &TPPMGraphic::StaticClass()},
        {"P4#", &TPPMGraphic::StaticClass()},
        {std::string("\x01\xDA\x01\x01\x00\x03", 6), &TSGIGraphic::StaticClass()},
        {pcd, &TPCDGraphic::StaticClass()},
        // Near misses: empty icon directories, unknown bitmap headers, PAM,
        // truncated signatures, and formats without any signature.
        {std::string("\0\0\1\0\0\0", 6), nullptr},
        {bmpOddHeader, nullptr},
        {"BM", nullptr},
        {"P7\n", nullptr},
        {"\x89PNG\r\n", nullptr},
        {"GIF90a", nullptr},
        {std::string("8BPS\x00\x02", 6), nullptr},
        {std::string("\x01\xDA\x01\x01\x00\x00", 6), nullptr},
        {std::string("\x0A\x05\x01\x08", 4), nullptr},  // PCX
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // Room behind the signature, as in a real file; the position stays.
        const std::string bytes = c.head + std::string(8192, '\0');
        TMemoryStream stream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        stream.SetPosition(0);
        EXPECT_EQ(ClassForContent(stream), c.cls) << c.head;
        EXPECT_EQ(stream.Position(), 0) << c.head;
    }
}
