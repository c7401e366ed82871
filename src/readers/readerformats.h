// The raster readers' formats, for the registration in app/formats.cpp.
#pragma once

#include <span>

struct TFormatDescriptor;

// Every reader's format, in the order their content tests are tried. A new
// reader adds its descriptor here.
std::span<const TFormatDescriptor* const> ReaderFormats();
