// Camera raw files, read by the raw module (modules/raw).
#include <cstring>

#include "picture/formats/codecformats.h"

MINIARO_CODEC_IMAGE_CLASS(TRawImage, "raw", "camera raw")

namespace {
const TFormatRecord kRawRecords[] = {
    {62, TFormatStage::Registry, "cr2", "Canon raw images"},
    {63, TFormatStage::Registry, "cr3", "Canon raw images"},
    {64, TFormatStage::Registry, "nef", "Nikon raw images"},
    {65, TFormatStage::Registry, "arw", "Sony raw images"},
    {66, TFormatStage::Registry, "dng", "Digital negatives"},
    {67, TFormatStage::Registry, "orf", "Olympus raw images"},
    {68, TFormatStage::Registry, "rw2", "Panasonic raw images"},
    {69, TFormatStage::Registry, "raf", "Fujifilm raw images"},
    {70, TFormatStage::Registry, "pef", "Pentax raw images"},
    {71, TFormatStage::Registry, "srw", "Samsung raw images"},
};
const char* const kRawMime[] = {
    "image/x-canon-cr2",   "image/x-canon-cr3",     "image/x-nikon-nef", "image/x-sony-arw",   "image/x-adobe-dng",
    "image/x-olympus-orf", "image/x-panasonic-rw2", "image/x-fuji-raf",  "image/x-pentax-pef", "image/x-samsung-srw"};

// The raw formats with a signature of their own. NEF, ARW, DNG, PEF and SRW
// files are TIFF files to look at, and go by their extension.
bool IsRaw(TStream& stream)
{
    return (StreamHasBytes(stream, "II*\0", 4) && StreamHasBytes(stream, "CR", 2, 8))  // CR2
        || StreamHasBytes(stream, "ftypcrx ", 8, 4)  // CR3
        || StreamHasBytes(stream, "IIRO", 4) || StreamHasBytes(stream, "IIRS", 4) ||
        StreamHasBytes(stream, "MMOR", 4)  // ORF
        || StreamHasBytes(stream, "IIU\0", 4)  // RW2
        || StreamHasBytes(stream, "FUJIFILMCCD-RAW", 15);  // RAF
}
}  // namespace

const TFormatDescriptor kRawFormat = {&TRawImage::StaticClass, kRawRecords, IsRaw, kRawMime, false, "raw"};
