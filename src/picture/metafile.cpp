#include "picture/metafile.h"

#include "base/exceptions.h"
#include "base/streams.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TMetafile, TGraphic)

void TMetafile::LoadFromStream(TStream&)
{
    // Metafile playback is not supported yet.
    throw EInvalidGraphic("Metafile is not valid");
}
