// The start-up order of registrations fixes the order of the picture format
// registry: the newest registration of an extension wins, and the filter text
// lists the records from the newest to the oldest.
#include "app/formats.h"

#include <cstring>
#include <memory>
#include <vector>

#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngicon.h"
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

// What shutdown takes back of a row: nothing (the class belongs to another
// module, which keeps its records), the row's extension alone, or every
// extension of the row's class.
enum class TRelease { Keep, Extension, Class };

struct TReaderRow {
    const char* Extension;
    const char* Common;  // the class's description; "" keeps the last one given
    const char* Individual;  // this extension's own description, or ""
    uint8_t Kinds;
    const TGraphicClass& (*Class)();
    TRelease Release;
};

template <class T> const TGraphicClass& ClassOf()
{
    return T::StaticClass();
}

constexpr uint8_t kTIFF = fkRaster | fkMultiImage;
constexpr uint8_t kGIF = fkAnimation | fkMultiImage | fkRaster;
constexpr uint8_t kPSD = fkRaster | fkLayers;
constexpr uint8_t kPSP = fkRaster | fkVector;

// The raster readers' registrations, in start-up order.
const TReaderRow kReaderRows[] = {
    {"bmp", "Windows bitmaps", "", fkRaster, ClassOf<TBitmap>, TRelease::Keep},
    {"ico", "Windows icons", "", fkRaster, ClassOf<TIcon>, TRelease::Keep},
    {"wmf", "Windows metafiles", "", fkVector, ClassOf<TMetafile>, TRelease::Keep},
    {"emf", "Windows metafiles", "Windows enhanced meta files", fkVector, ClassOf<TMetafile>, TRelease::Keep},
    {"jfif", "JPG images", "JFIF images", fkRaster, ClassOf<TJPEGImage>, TRelease::Keep},
    {"jpg", "", "JPG images", fkRaster, ClassOf<TJPEGImage>, TRelease::Keep},
    {"jpe", "", "JPE images", fkRaster, ClassOf<TJPEGImage>, TRelease::Keep},
    {"jpeg", "", "JPEG images", fkRaster, ClassOf<TJPEGImage>, TRelease::Keep},
    {"rle", "Windows bitmaps", "Run length encoded Windows bitmaps", fkRaster, ClassOf<TBitmap>, TRelease::Extension},
    {"dib", "", "Device independant Windows bitmaps", fkRaster, ClassOf<TBitmap>, TRelease::Extension},
    {"win", "Truevision images", "", fkRaster, ClassOf<TTargaGraphic>, TRelease::Class},
    {"vst", "", "", fkRaster, ClassOf<TTargaGraphic>, TRelease::Class},
    {"vda", "", "", fkRaster, ClassOf<TTargaGraphic>, TRelease::Class},
    {"tga", "", "", fkRaster, ClassOf<TTargaGraphic>, TRelease::Class},
    {"icb", "", "", fkRaster, ClassOf<TTargaGraphic>, TRelease::Class},
    {"tiff", "Tagged image file format images", "Macintosh TIFF images", kTIFF, ClassOf<TTIFFGraphic>, TRelease::Class},
    {"tif", "", "PC TIF images", kTIFF, ClassOf<TTIFFGraphic>, TRelease::Class},
    {"fax", "", "GFI fax images", kTIFF, ClassOf<TTIFFGraphic>, TRelease::Class},
    // TEPSGraphic derives from TTIFFGraphic, whose release takes it too.
    {"eps", "Encapsulated Postscript images", "", fkRaster, ClassOf<TEPSGraphic>, TRelease::Keep},
    {"pcx", "ZSoft Paintbrush images", "", fkRaster, ClassOf<TPCXGraphic>, TRelease::Class},
    {"pcc", "", "", fkRaster, ClassOf<TPCXGraphic>, TRelease::Class},
    {"scr", "", "Word 5.x screen capture images", fkRaster, ClassOf<TPCXGraphic>, TRelease::Class},
    {"rpf", "Alias/Wavefront images", "", fkRaster, ClassOf<TRLAGraphic>, TRelease::Class},
    {"rla", "", "", fkRaster, ClassOf<TRLAGraphic>, TRelease::Class},
    {"sgi", "SGI images", "SGI true color images", fkRaster, ClassOf<TSGIGraphic>, TRelease::Class},
    {"rgba", "", "SGI true color images with alpha", fkRaster, ClassOf<TSGIGraphic>, TRelease::Class},
    {"rgb", "", "SGI true color images", fkRaster, ClassOf<TSGIGraphic>, TRelease::Class},
    {"bw", "", "SGI black/white images", fkRaster, ClassOf<TSGIGraphic>, TRelease::Class},
    {"psd", "Photoshop images", "", kPSD, ClassOf<TPSDGraphic>, TRelease::Class},
    {"pdd", "", "", kPSD, ClassOf<TPSDGraphic>, TRelease::Class},
    {"ppm", "Portable map images", "Portable pixel map images", fkRaster, ClassOf<TPPMGraphic>, TRelease::Class},
    {"pgm", "", "Portable gray map images", fkRaster, ClassOf<TPPMGraphic>, TRelease::Class},
    {"pbm", "", "Portable bitmap images", fkRaster, ClassOf<TPPMGraphic>, TRelease::Class},
    {"cel", "Autodesk images", "", fkRaster, ClassOf<TAutodeskGraphic>, TRelease::Class},
    {"pic", "Autodesk images", "", fkRaster, ClassOf<TAutodeskGraphic>, TRelease::Class},
    {"pcd", "Kodak Photo-CD images", "", fkRaster, ClassOf<TPCDGraphic>, TRelease::Class},
    {"gif", "CompuServe images", "", kGIF, ClassOf<TGIFGraphic>, TRelease::Class},
    {"cut", "Dr. Halo images", "", fkRaster, ClassOf<TCUTGraphic>, TRelease::Class},
    {"psp", "Paintshop Pro images", "", kPSP, ClassOf<TPSPGraphic>, TRelease::Class},
    {"png", "Portable network graphic images", "", fkRaster, ClassOf<TPNGGraphic>, TRelease::Class},
};

void RegisterReaders()
{
    auto& list = TFileFormatList::Instance();
    for (const TReaderRow& row : kReaderRows)
        list.RegisterReaderFormat(row.Extension, row.Common, row.Individual, row.Kinds, row.Class());
}

// Takes back what the rows say, each class once.
void UnregisterReaders()
{
    auto& list = TFileFormatList::Instance();
    std::vector<const TGraphicClass*> released;
    for (const TReaderRow& row : kReaderRows) {
        const TGraphicClass& cls = row.Class();
        if (row.Release == TRelease::Extension) {
            list.UnregisterReaderFormat(row.Extension, cls);
        } else if (row.Release == TRelease::Class) {
            bool done = false;
            for (const TGraphicClass* c : released) done = done || c == &cls;
            if (!done) {
                list.UnregisterReaderFormat("", cls);
                released.push_back(&cls);
            }
        }
    }
    list.Clear();
}

}  // namespace

void RegisterPictureFormats()
{
    auto& registry = TFileFormatsList::Instance();  // the four initial records
    registry.RegisterFormat("jpeg", "JPEG Image File", TJPEGImage::StaticClass());
    registry.RegisterFormat("jpg", "JPEG Image File", TJPEGImage::StaticClass());
    RegisterReaders();
    registry.RegisterFormat("GIF", "GIF Image", TGIFImage::StaticClass());
    registry.RegisterFormat("PNG", "Portable Network Graphics", TPNGObject::StaticClass());
    // Icons hold their large images as PNG files, which the PNG codec reads.
    SetIconPNGDecoder(&DecodeIconPNG);
}

void UnregisterPictureFormats()
{
    auto& registry = TFileFormatsList::Instance();
    SetIconPNGDecoder(nullptr);
    registry.UnregisterPictureClass(TPNGObject::StaticClass());
    registry.UnregisterPictureClass(TGIFImage::StaticClass());
    UnregisterReaders();
    registry.UnregisterPictureClass(TJPEGImage::StaticClass());
}

const TGraphicClass* ClassForContent(TStream& stream)
{
    uint8_t head[64];
    const int64_t position = stream.Position();
    const size_t size = stream.Read(head, sizeof head);
    stream.SetPosition(position);
    auto starts = [&](const char* magic, size_t n, size_t at = 0) {
        return size >= at + n && std::memcmp(head + at, magic, n) == 0;
    };
    // The pictures outside the readers' family: their signatures here.
    const char* ext = nullptr;
    if (starts("\x89PNG\r\n\x1A\n", 8)) {
        ext = "png";
    } else if (starts("\xFF\xD8\xFF", 3)) {
        ext = "jpg";
    } else if (starts("GIF87a", 6) || starts("GIF89a", 6)) {
        ext = "gif";
    } else if (starts("\x01\0\0\0", 4) && starts(" EMF", 4, 40)) {
        ext = "emf";
    } else if (starts("\xD7\xCD\xC6\x9A", 4)) {
        ext = "wmf";
    } else if (starts("\0\0\1\0", 4) && size >= 6 && (head[4] | head[5]) != 0) {
        ext = "ico";  // an icon directory with at least one entry
    } else if (starts("BM", 2) && size >= 18) {
        // A bitmap file header whose info header has a known size.
        const uint32_t info = head[14] | head[15] << 8 | head[16] << 16 | uint32_t(head[17]) << 24;
        if (info == 12 || info == 16 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 ||
            info == 124)
            ext = "bmp";
    }
    if (ext) return TFileFormatsList::Instance().FindClassByExtension(ext);

    // The readers whose files start with a signature test their own headers;
    // Targa, PCX, CUT, Autodesk and RLA files have none to go by.
    for (const TGraphicClass& (*cls)() :
         {ClassOf<TEPSGraphic>, ClassOf<TTIFFGraphic>, ClassOf<TPSDGraphic>, ClassOf<TPSPGraphic>, ClassOf<TSGIGraphic>,
          ClassOf<TPPMGraphic>, ClassOf<TPCDGraphic>}) {
        std::unique_ptr<TGraphic> reader = cls().Create();
        if (static_cast<TRasterGraphic&>(*reader).CanLoadStream(stream)) return &cls();
    }
    return nullptr;
}
