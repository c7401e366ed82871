// The whole start-up registration: the picture format registry's 48 records
// and those appended after them, the filter text built from them, which class
// reads which extension, the supported-file test, what shutdown takes back,
// the content tests, and the data files that follow the formats' descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/formats.h"
#include "app/job.h"
#include "base/streams.h"
#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "picture/icon.h"
#include "picture/format.h"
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
#include "testsupport.h"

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

// The first 48 records give the filter text programs have always seen; the
// records appended after them follow it.
TEST_F(FormatsTest, FilterTextKeepsTheFortyEightRecordsFirst)
{
    const auto& reg = TFileFormatsList::Instance();
    EXPECT_GE(reg.Records().size(), 49u);
    const std::string text = reg.FilterText(TGraphic::StaticClass());
    ASSERT_EQ(std::string(kFilterText).size(), 2218u);
    EXPECT_EQ(text.substr(0, 2218), kFilterText);
    // The 49th record and the first one appended.
    EXPECT_EQ(text.substr(2218, 37), "|Portable anymap images (*.pnm)|*.pnm");
    EXPECT_EQ(reg.Records()[48].Extension, "pnm");
}

// The Order numbers of all descriptors run 1, 2, 3, ... once each, the
// registry's initial records first.
TEST_F(FormatsTest, DescriptorsNumberTheirRecordsWithoutGaps)
{
    std::vector<int> orders;
    int lastInitial = 0, firstOther = 1 << 30;
    for (const TFormatDescriptor* format : PictureFormats())
        for (const TFormatRecord& r : format->Records) {
            orders.push_back(r.Order);
            int& bound = r.Stage == TFormatStage::Initial ? lastInitial : firstOther;
            bound = r.Stage == TFormatStage::Initial ? std::max(bound, r.Order) : std::min(bound, r.Order);
        }
    std::sort(orders.begin(), orders.end());
    for (size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(orders[i], int(i + 1));
    EXPECT_EQ(lastInitial, 4);
    EXPECT_EQ(firstOther, 5);
}

TEST_F(FormatsTest, NewestRegistrationOfAnExtensionWins)
{
    struct Case {
        const char* ext;
        const TGraphicClass& cls;
    };
    const Case cases[] = {
        {"GIF", TGIFImage::StaticClass()},
        {"png", TPNGObject::StaticClass()},
        {"JPE", TJPEGImage::StaticClass()},
        {"jfif", TJPEGImage::StaticClass()},
        {"tga", TTargaGraphic::StaticClass()},
        {"icb", TTargaGraphic::StaticClass()},
        {"fax", TTIFFGraphic::StaticClass()},
        {"eps", TEPSGraphic::StaticClass()},
        {"pcx", TPCXGraphic::StaticClass()},
        {"scr", TPCXGraphic::StaticClass()},
        {"rpf", TRLAGraphic::StaticClass()},
        {"rla", TRLAGraphic::StaticClass()},
        {"sgi", TSGIGraphic::StaticClass()},
        {"bw", TSGIGraphic::StaticClass()},
        {"pdd", TPSDGraphic::StaticClass()},
        {"pbm", TPPMGraphic::StaticClass()},
        {"cel", TAutodeskGraphic::StaticClass()},
        {"pic", TAutodeskGraphic::StaticClass()},
        {"pcd", TPCDGraphic::StaticClass()},
        {"cut", TCUTGraphic::StaticClass()},
        {"psp", TPSPGraphic::StaticClass()},
        {"dib", TBitmap::StaticClass()},
        {"PNM", TPPMGraphic::StaticClass()},
        {"wmf", TMetafile::StaticClass()},
        {"ico", TIcon::StaticClass()},
    };
    for (const Case& c : cases) EXPECT_EQ(TFileFormatsList::Instance().FindClassByExtension(c.ext), &c.cls) << c.ext;
    EXPECT_EQ(TFileFormatsList::Instance().FindClassByExtension("pc"), nullptr);
}

TEST_F(FormatsTest, SupportedFileTestIsASubstringOfTheFilterText)
{
    for (const char* yes :
         {"a.TIF", "a.tiff", "a.jp", "a.x", "a.pc", "a.rg", "a.Psd", "a.PBM", "a.rpf", "a.cut", "a.pnm"})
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
        {std::string("\x0A\x05\x01\x08", 4), &TPCXGraphic::StaticClass()},
        {std::string("\x0A\x00\x00\x01", 4), &TPCXGraphic::StaticClass()},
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
        {std::string("\x0A\x01\x01\x08", 4), nullptr},  // PCX version 1
        {std::string("\x0A\x05\x02\x08", 4), nullptr},  // PCX encoding 2
        {std::string("\x0A\x05\x01\x03", 4), nullptr},  // PCX 3 bits
        {std::string("\x0C\x05\x01\x08", 4), nullptr},  // a screen capture's manufacturer byte
        {"\x0A\x05\x01", nullptr},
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

namespace {
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

// The installed data files name the formats as the descriptors do: the
// thumbnailer entry offers exactly the MIME types of the formats the
// thumbnailer offers, and every type our MIME package defines or adds globs
// to is such a format's, with globs of its extensions.
TEST_F(FormatsTest, DataFilesFollowTheDescriptors)
{
    std::set<std::string> offered;
    std::map<std::string, std::set<std::string>> extensions;  // by MIME type
    for (const TFormatDescriptor* format : PictureFormats())
        for (const char* type : format->MimeTypes) {
            if (format->Thumbnailer) offered.insert(type);
            for (const TFormatRecord& r : format->Records) extensions[type].insert(LowerAscii(r.Extension));
        }
    EXPECT_GT(offered.size(), 10u);

    const std::string entry = ReadText(testing_support::SourceDir() + "/data/miniaro.thumbnailer");
    std::smatch line;
    ASSERT_TRUE(std::regex_search(entry, line, std::regex("\nMimeType=([^\n]*)\n")));
    std::set<std::string> listed;
    std::stringstream types(line[1].str());
    for (std::string type; std::getline(types, type, ';');) {
        if (!type.empty()) {
            EXPECT_TRUE(listed.insert(type).second) << type << " twice";
        }
    }
    EXPECT_EQ(listed, offered);

    const std::string xml = ReadText(testing_support::SourceDir() + "/data/miniaro-mime.xml");
    const std::regex typeElement("<mime-type type=\"([^\"]+)\">([\\s\\S]*?)</mime-type>");
    const std::regex glob("<glob pattern=\"\\*\\.([^\"]+)\"");
    int defined = 0;
    for (auto t = std::sregex_iterator(xml.begin(), xml.end(), typeElement); t != std::sregex_iterator(); ++t) {
        const std::string type = (*t)[1].str(), body = (*t)[2].str();
        ++defined;
        EXPECT_TRUE(offered.count(type)) << type << " is no type the thumbnailer offers";
        for (auto g = std::sregex_iterator(body.begin(), body.end(), glob); g != std::sregex_iterator(); ++g)
            EXPECT_TRUE(extensions[type].count((*g)[1].str())) << type << ": *." << (*g)[1].str();
    }
    EXPECT_GT(defined, 5);
}
