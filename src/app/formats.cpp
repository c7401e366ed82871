// The start-up order of registrations fixes the order of the picture format
// registry: the newest registration of an extension wins, and the filter text
// lists the records from the newest to the oldest.
#include "app/formats.h"

#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "picture/metafile.h"
#include "picture/registry.h"
#include "readers/targa.h"
#include "readers/tiff.h"

namespace {
void RegisterReaders()
{
    auto& list = TFileFormatList::Instance();
    const TGraphicClass& bmp = TBitmap::StaticClass();
    const TGraphicClass& jpeg = TJPEGImage::StaticClass();
    const TGraphicClass& targa = TTargaGraphic::StaticClass();
    const TGraphicClass& tiff = TTIFFGraphic::StaticClass();

    list.RegisterReaderFormat("bmp", "Windows bitmaps", "", fkRaster, bmp);
    list.RegisterReaderFormat("ico", "Windows icons", "", fkRaster, TIcon::StaticClass());
    list.RegisterReaderFormat("wmf", "Windows metafiles", "", fkVector, TMetafile::StaticClass());
    list.RegisterReaderFormat("emf", "Windows metafiles", "Windows enhanced meta files", fkVector,
                              TMetafile::StaticClass());
    list.RegisterReaderFormat("jfif", "JPG images", "JFIF images", fkRaster, jpeg);
    list.RegisterReaderFormat("jpg", "", "JPG images", fkRaster, jpeg);
    list.RegisterReaderFormat("jpe", "", "JPE images", fkRaster, jpeg);
    list.RegisterReaderFormat("jpeg", "", "JPEG images", fkRaster, jpeg);
    list.RegisterReaderFormat("rle", "Windows bitmaps", "Run length encoded Windows bitmaps", fkRaster, bmp);
    list.RegisterReaderFormat("dib", "", "Device independant Windows bitmaps", fkRaster, bmp);

    list.RegisterReaderFormat("win", "Truevision images", "", fkRaster, targa);
    for (const char* ext : {"vst", "vda", "tga", "icb"}) list.RegisterReaderFormat(ext, "", "", fkRaster, targa);
    list.RegisterReaderFormat("tiff", "Tagged image file format images", "Macintosh TIFF images",
                              fkRaster | fkMultiImage, tiff);
    list.RegisterReaderFormat("tif", "", "PC TIF images", fkRaster | fkMultiImage, tiff);
    list.RegisterReaderFormat("fax", "", "GFI fax images", fkRaster | fkMultiImage, tiff);
    list.RegisterReaderFormat("eps", "Encapsulated Postscript images", "", fkRaster, TEPSGraphic::StaticClass());
    // PCX, Alias/Wavefront, SGI, Photoshop, portable maps, Autodesk and
    // Photo-CD readers take their places here as they are written.
    list.RegisterReaderFormat("gif", "CompuServe images", "", fkAnimation | fkMultiImage | fkRaster,
                              TGIFGraphic::StaticClass());
    // Dr. Halo and Paint Shop Pro readers take their places here.
    list.RegisterReaderFormat("png", "Portable network graphic images", "", fkRaster, TPNGGraphic::StaticClass());
}

void UnregisterReaders()
{
    auto& list = TFileFormatList::Instance();
    list.UnregisterReaderFormat("", TTargaGraphic::StaticClass());
    list.UnregisterReaderFormat("", TTIFFGraphic::StaticClass());
    list.UnregisterReaderFormat("", TGIFGraphic::StaticClass());
    list.UnregisterReaderFormat("rle", TBitmap::StaticClass());
    list.UnregisterReaderFormat("dib", TBitmap::StaticClass());
    list.UnregisterReaderFormat("", TPNGGraphic::StaticClass());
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
}

void UnregisterPictureFormats()
{
    auto& registry = TFileFormatsList::Instance();
    registry.UnregisterPictureClass(TPNGObject::StaticClass());
    registry.UnregisterPictureClass(TGIFImage::StaticClass());
    UnregisterReaders();
    registry.UnregisterPictureClass(TJPEGImage::StaticClass());
}
