// Which picture class reads a file. Two lists, whose names differ by one
// letter:
//
//   TFileFormatsList  (Formats, plural) the picture format registry: every
//                     extension's record, searched newest first by TPicture
//                     and turned into the filter text;
//   TFileFormatList   (Format, singular) the raster readers' list: their
//                     extensions by class, each registration passed on to
//                     the registry above.
//
// src/app/formats.cpp fills both, in start-up order, from the formats' own
// descriptors (picture/format.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture/graphic.h"

struct TFileFormat {
    std::string Extension;  // lower case, without the dot
    std::string Description;
    const TGraphicClass* GraphicClass;
};

// The process-wide picture format registry. Created with its four initial
// records: wmf, emf (TMetafile), ico (TIcon), bmp (TBitmap).
class TFileFormatsList {
public:
    static TFileFormatsList& Instance();

    void RegisterFormat(const std::string& extension, const std::string& description, const TGraphicClass& cls);
    // Removes, newest first, every record whose class is cls or derives from it.
    void UnregisterPictureClass(const TGraphicClass& cls);
    // The class of the newest record with the extension (any case), or nullptr.
    const TGraphicClass* FindClassByExtension(const std::string& extension) const;
    // "All (*.a;*.b)|*.a;*.b|A (*.a)|*.a|B (*.b)|*.b", records newest first;
    // the records registered after FixFilterText follow it, oldest first,
    // as "|C (*.c)|*.c" each.
    std::string FilterText(const TGraphicClass& base) const;
    // The records registered so far make the filter text's first part, which
    // later records leave as it is (programs and people match against it).
    void FixFilterText() { fixedFilterRecords_ = records_.size(); }
    const std::vector<TFileFormat>& Records() const { return records_; }
    // Back to the four initial records (tests).
    void Reset();

private:
    TFileFormatsList();
    std::vector<TFileFormat> records_;
    size_t fixedFilterRecords_ = 0;  // 0: none fixed, every record in the first part
};

// Format kinds of the readers' list (stored, never consulted).
enum : uint8_t { fkAnimation = 1, fkLayers = 2, fkMultiImage = 4, fkRaster = 8, fkVector = 16 };

class TFileFormatList {
public:
    static TFileFormatList& Instance();

    // "Attempt to register %s twice." for an extension already present
    // (neither list changes then).
    void RegisterReaderFormat(const std::string& extension, const std::string& common, const std::string& individual,
                              uint8_t kinds, const TGraphicClass& cls);
    // An empty extension drops every extension of the class.
    void UnregisterReaderFormat(const std::string& extension, const TGraphicClass& cls);
    void Clear();

private:
    struct TClassEntry {
        const TGraphicClass* GraphicClass;
        std::string Description;
        int Count;
    };
    struct TExtensionEntry {
        std::string Extension;
        std::string Description;
        uint8_t Kinds;
        const TGraphicClass* GraphicClass;
    };
    std::vector<TClassEntry> classes_;
    std::vector<TExtensionEntry> extensions_;
};

// ASCII-only lower case.
std::string LowerAscii(std::string s);
