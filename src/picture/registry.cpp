/*
 * Keeps two registries. TFileFormatsList holds extension, description and class records; lookups
 * scan from the newest record, and it builds the open-dialog filter text. TFileFormatList tracks
 * reader formats, with a description and an extension count per class, and forwards each
 * registration to TFileFormatsList. When a class's count reaches zero, every record of that class
 * and its subclasses leaves the formats list.
 */
#include "picture/registry.h"

#include "base/exceptions.h"
#include <algorithm>

#include "picture/bitmap.h"
#include "picture/format.h"
#include "picture/icon.h"
#include "picture/metafile.h"

// Only ASCII A to Z are folded; all other bytes stay as they are.
std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// ---------------------------------------------------------- TFileFormatsList

TFileFormatsList::TFileFormatsList()
{
    Reset();
}

TFileFormatsList& TFileFormatsList::Instance()
{
    // Built on the first call, when the constructor runs Reset.
    static TFileFormatsList list;
    return list;
}

void TFileFormatsList::Reset()
{
    // The initial records of the formats this library holds, in their order.
    std::vector<std::pair<int, TFileFormat>> initial;
    for (const TFormatDescriptor* format : {&kMetafileFormat, &kIconFormat, &kBitmapFormat})
        for (const TFormatRecord& r : format->Records)
            if (r.Stage == TFormatStage::Initial)
                initial.push_back({r.Order, {r.Extension, r.Description, &format->Class()}});
    // Each record's Order value sets its place, not the order of the descriptor list above.
    std::sort(initial.begin(), initial.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    records_.clear();
    // Room for every format's records, so that registering them at start-up
    // moves none.
    records_.reserve(128);
    for (auto& [order, record] : initial) records_.push_back(std::move(record));
    fixedFilterRecords_ = 0;
}

void TFileFormatsList::RegisterFormat(const std::string& extension, const std::string& description,
                                      const TGraphicClass& cls)
{
    // Nothing checks for duplicates here; a later record shadows an earlier one in
    // FindClassByExtension.
    records_.push_back({LowerAscii(extension), description, &cls});
}

void TFileFormatsList::UnregisterPictureClass(const TGraphicClass& cls)
{
    // Walking back to front keeps unvisited indices valid through each erase. Subclass records go
    // too, and the fixed count shrinks for each erased record below it.
    for (size_t i = records_.size(); i-- > 0;)
        if (records_[i].GraphicClass->InheritsFrom(cls)) {
            records_.erase(records_.begin() + ptrdiff_t(i));
            if (i < fixedFilterRecords_) --fixedFilterRecords_;
        }
}

const TGraphicClass* TFileFormatsList::FindClassByExtension(const std::string& extension) const
{
    std::string ext = LowerAscii(extension);
    // The newest registration of an extension wins.
    for (size_t i = records_.size(); i-- > 0;)
        if (records_[i].Extension == ext) return records_[i].GraphicClass;
    return nullptr;
}

std::string TFileFormatsList::FilterText(const TGraphicClass& base) const
{
    std::string descriptions, extensions;
    int used = 0;
    // A zero fixed count treats every record as fixed, so the trailing loop adds nothing.
    const size_t fixed = fixedFilterRecords_ ? fixedFilterRecords_ : records_.size();
    for (size_t i = fixed; i-- > 0;) {
        const TFileFormat& f = records_[i];
        if (!f.GraphicClass->InheritsFrom(base) || f.Extension.empty()) continue;
        if (used) {
            descriptions += '|';
            extensions += ';';
        }
        descriptions += f.Description + " (*." + f.Extension + ")|*." + f.Extension;
        extensions += "*." + f.Extension;
        ++used;
    }
    // With fixed records wmf "Metafiles" then bmp "Bitmaps", the backward walk gives "All
    // (*.bmp;*.wmf)|*.bmp;*.wmf|Bitmaps (*.bmp)|*.bmp|Metafiles (*.wmf)|*.wmf". A single match
    // gets no "All" entry.
    std::string text = used > 1 ? "All (" + extensions + ")|" + extensions + "|" + descriptions : descriptions;
    // Records after the fixed ones follow in registration order, each as its own entry.
    for (size_t i = fixed; i < records_.size(); ++i) {
        const TFileFormat& f = records_[i];
        if (!f.GraphicClass->InheritsFrom(base) || f.Extension.empty()) continue;
        if (!text.empty()) text += '|';
        text += f.Description + " (*." + f.Extension + ")|*." + f.Extension;
    }
    return text;
}

// ----------------------------------------------------------- TFileFormatList

TFileFormatList& TFileFormatList::Instance()
{
    static TFileFormatList list;
    return list;
}

void TFileFormatList::RegisterReaderFormat(const std::string& extension, const std::string& common,
                                           const std::string& individual, uint8_t kinds, const TGraphicClass& cls)
{
    if (extension.empty()) return;
    if (extensions_.empty()) extensions_.reserve(96), classes_.reserve(48);
    std::string lower = LowerAscii(extension);
    // The duplicate check ignores case, although the stored extension keeps the case it was given.
    for (const auto& e : extensions_)
        if (LowerAscii(e.Extension) == lower)
            throw EInvalidGraphic(Format("Attempt to register %s twice.", extension.c_str()));
    TClassEntry* entry = nullptr;
    for (auto& c : classes_)
        if (c.GraphicClass == &cls) {
            entry = &c;
            break;
        }
    if (!entry) {
        classes_.push_back({&cls, std::string(), 0});
        entry = &classes_.back();
    }
    // The latest non-empty common description replaces the class's earlier one.
    if (!common.empty()) entry->Description = common;
    ++entry->Count;
    extensions_.push_back({extension, individual, kinds, &cls});
    // Without an individual description, the record takes the class's common description as it
    // stands at this call.
    TFileFormatsList::Instance().RegisterFormat(extension, individual.empty() ? entry->Description : individual, cls);
}

void TFileFormatList::UnregisterReaderFormat(const std::string& extension, const TGraphicClass& cls)
{
    auto classIt = classes_.begin();
    for (; classIt != classes_.end(); ++classIt)
        if (classIt->GraphicClass == &cls) break;
    // Only the first matching extension is removed. Its count belongs to the entry's own class,
    // and cls plays no part here. An unknown extension changes nothing.
    if (!extension.empty()) {
        std::string lower = LowerAscii(extension);
        for (size_t i = 0; i < extensions_.size(); ++i) {
            if (LowerAscii(extensions_[i].Extension) != lower) continue;
            for (auto c = classes_.begin(); c != classes_.end(); ++c) {
                if (c->GraphicClass != extensions_[i].GraphicClass) continue;
                if (--c->Count == 0) {
                    TFileFormatsList::Instance().UnregisterPictureClass(*c->GraphicClass);
                    classes_.erase(c);
                }
                break;
            }
            extensions_.erase(extensions_.begin() + ptrdiff_t(i));
            return;
        }
        return;
    }
    // With no extension, every extension of cls goes, then its class entry and its formats-list
    // records.
    if (classIt == classes_.end()) return;
    for (size_t i = extensions_.size(); i-- > 0 && classIt->Count > 0;) {
        if (extensions_[i].GraphicClass == &cls) {
            extensions_.erase(extensions_.begin() + ptrdiff_t(i));
            --classIt->Count;
        }
    }
    classes_.erase(classIt);
    TFileFormatsList::Instance().UnregisterPictureClass(cls);
}

void TFileFormatList::Clear()
{
    // The records already passed to TFileFormatsList stay.
    classes_.clear();
    extensions_.clear();
}
