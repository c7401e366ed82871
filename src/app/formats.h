#pragma once

#include <span>

struct TFormatDescriptor;
struct TGraphicClass;
class TStream;

// Every picture format's descriptor (picture/format.h), in the order their
// content tests are tried: the pictures outside the readers' family, then
// the readers (readers/readerformats.h).
std::span<const TFormatDescriptor* const> PictureFormats();

// Registers every picture class with the format registry, in start-up order.
void RegisterPictureFormats();
// Unregisters them in the reverse order (shutdown).
void UnregisterPictureFormats();

// The picture class whose signature the stream's first bytes hold, or
// nullptr when they hold none this program reads (formats without a
// signature are never named). The stream's position stays.
const TGraphicClass* ClassForContent(TStream& stream);
