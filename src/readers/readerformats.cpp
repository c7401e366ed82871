#include "readers/readerformats.h"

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

std::span<const TFormatDescriptor* const> ReaderFormats()
{
    // The formats with a signature first (EPS before TIFF: its binary
    // header holds a TIFF preview); Targa, CUT, Autodesk and RLA files have
    // none to go by.
    static const TFormatDescriptor* const formats[] = {
        &kEPSFormat, &kTIFFFormat, &kPSDFormat,   &kPSPFormat, &kSGIFormat,      &kPPMFormat,
        &kPCDFormat, &kPCXFormat,  &kTargaFormat, &kCUTFormat, &kAutodeskFormat, &kRLAFormat,
    };
    return formats;
}
