#pragma once

struct TGraphicClass;
class TStream;

// Registers every picture class with the format registry, in start-up order.
void RegisterPictureFormats();
// Unregisters them in the reverse order (shutdown).
void UnregisterPictureFormats();

// The picture class whose signature the stream's first bytes hold, or
// nullptr when they hold none this program reads (formats without a
// signature are never named). The stream's position stays.
const TGraphicClass* ClassForContent(TStream& stream);
