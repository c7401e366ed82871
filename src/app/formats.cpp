// Every picture format describes itself next to its code (picture/format.h);
// this file puts the descriptors together. The start-up order of
// registrations, which the records' Order numbers give, fixes the order of
// the picture format registry: the newest registration of an extension wins,
// and the filter text lists the records from the newest to the oldest.
#include "app/formats.h"

#include <algorithm>
#include <vector>

#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngicon.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "picture/format.h"
#include "picture/formats/codecformats.h"
#include "picture/icon.h"
#include "picture/metafile.h"
#include "picture/registry.h"
#include "readers/readerformats.h"

namespace {

// The records of the filter text that programs have always seen; the records
// after them are listed behind it.
constexpr int kFixedFilterRecords = 48;

struct TOrderedRecord {
    const TFormatRecord* Record;
    const TGraphicClass* Class;
};

// Every record but the registry's initial ones, in start-up order.
std::vector<TOrderedRecord> RegisteredRecords()
{
    std::vector<TOrderedRecord> records;
    for (const TFormatDescriptor* format : PictureFormats())
        for (const TFormatRecord& r : format->Records)
            if (r.Stage != TFormatStage::Initial) records.push_back({&r, &format->Class()});
    std::sort(records.begin(), records.end(),
              [](const TOrderedRecord& a, const TOrderedRecord& b) { return a.Record->Order < b.Record->Order; });
    return records;
}

}  // namespace

std::span<const TFormatDescriptor* const> PictureFormats()
{
    static const std::vector<const TFormatDescriptor*> formats = [] {
        // The pictures outside the readers' family first, then the readers.
        std::vector<const TFormatDescriptor*> list = {&kPNGObjectFormat, &kJPEGFormat, &kGIFImageFormat,
                                                      &kMetafileFormat,  &kIconFormat, &kBitmapFormat};
        // The formats of the codec modules before the readers: a CR2 file's
        // content test must come before TIFF's.
        for (const TFormatDescriptor* f :
             {&kWebPFormat, &kHeifFormat, &kJpegXLFormat, &kJpeg2000Format, &kSvgFormat, &kRawFormat})
            list.push_back(f);
        const auto readers = ReaderFormats();
        list.insert(list.end(), readers.begin(), readers.end());
        list.push_back(&kGIFGraphicFormat);
        list.push_back(&kPNGGraphicFormat);
        return list;
    }();
    return formats;
}

void RegisterPictureFormats()
{
    auto& registry = TFileFormatsList::Instance();  // the initial records
    auto& readers = TFileFormatList::Instance();
    bool fixed = false;
    for (const TOrderedRecord& o : RegisteredRecords()) {
        const TFormatRecord& r = *o.Record;
        if (!fixed && r.Order > kFixedFilterRecords) {
            registry.FixFilterText();
            fixed = true;
        }
        if (r.Stage == TFormatStage::Registry)
            registry.RegisterFormat(r.Extension, r.Description, *o.Class);
        else
            readers.RegisterReaderFormat(r.Extension, r.Common, r.Description, r.Kinds, *o.Class);
    }
    // Icons hold their large images as PNG files, which the PNG codec reads.
    SetIconPNGDecoder(&DecodeIconPNG);
}

void UnregisterPictureFormats()
{
    auto& registry = TFileFormatsList::Instance();
    auto& readers = TFileFormatList::Instance();
    SetIconPNGDecoder(nullptr);
    // Newest first; each class is taken back once.
    std::vector<const TGraphicClass*> released;
    auto once = [&released](const TGraphicClass* cls) {
        if (std::find(released.begin(), released.end(), cls) != released.end()) return false;
        released.push_back(cls);
        return true;
    };
    const std::vector<TOrderedRecord> records = RegisteredRecords();
    for (auto o = records.rbegin(); o != records.rend(); ++o) {
        const TFormatRecord& r = *o->Record;
        if (r.Stage == TFormatStage::Registry) {
            if (once(o->Class)) registry.UnregisterPictureClass(*o->Class);
        } else if (r.Release == TRelease::Extension) {
            readers.UnregisterReaderFormat(r.Extension, *o->Class);
        } else if (r.Release == TRelease::Class && once(o->Class)) {
            readers.UnregisterReaderFormat("", *o->Class);
        }
    }
    readers.Clear();
}

const TGraphicClass* ClassForContent(TStream& stream)
{
    for (const TFormatDescriptor* format : PictureFormats())
        if (format->IsA && format->IsA(stream)) return &format->Class();
    return nullptr;
}
