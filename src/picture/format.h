// A picture format described once, next to its code: the records it adds to
// the format registry (its extensions with their descriptions), how its
// content is recognised, its MIME types, whether the file managers'
// thumbnailer offers it, and the module that holds its code.
//
// app/formats.cpp registers every descriptor's records in the order of their
// Order numbers, tries the content tests in the order of its list of
// descriptors, and the thumbnailer's MIME list is checked against the
// descriptors (tests/app/formats_test.cpp). docs/adding-a-format.md says
// what a new format touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "picture/registry.h"

class TStream;

// How a record reaches the picture format registry.
enum class TFormatStage : uint8_t {
    Initial,  // one of the registry's own first records (TFileFormatsList::Reset)
    Registry,  // registered directly with the registry
    Reader,  // through the raster readers' list, which passes it on
};

// What shutdown takes back of a readers' list record: nothing (the class
// keeps its records), the record's extension alone, or every extension of
// the class.
enum class TRelease : uint8_t { Keep, Extension, Class };

struct TFormatRecord {
    // The record's place in the start-up order of registrations, 1 for the
    // registry's first record. The numbers of all descriptors together run
    // 1, 2, 3, ... without gaps; a new format appends after the last.
    int Order;
    TFormatStage Stage;
    const char* Extension;
    // Initial and Registry: the record's description. Reader: this
    // extension's own description, or "" for the class's.
    const char* Description;
    // Reader: the class's description; "" keeps the last one given.
    const char* Common = "";
    uint8_t Kinds = fkRaster;  // Reader: the format kinds (stored, never consulted)
    TRelease Release = TRelease::Class;
};

struct TFormatDescriptor {
    const TGraphicClass& (*Class)();
    std::span<const TFormatRecord> Records;
    // Whether the stream's first bytes are this format's (the position
    // stays), or nullptr when the format has no signature to go by.
    bool (*IsA)(TStream& stream);
    std::span<const char* const> MimeTypes;  // shared-mime-info names
    bool Thumbnailer;  // offered to the file managers
    // The module that holds the format's code, loaded when a file needs it;
    // nullptr for a format built into the program.
    const char* Module = nullptr;
};

// For content tests: whether the stream holds the n bytes of magic at
// offset at from its position. The position stays.
bool StreamHasBytes(TStream& stream, const void* magic, size_t n, size_t at = 0);
// Reads up to size bytes at the stream's position into buffer and puts the
// position back; returns the bytes read.
size_t PeekBytes(TStream& stream, void* buffer, size_t size);
