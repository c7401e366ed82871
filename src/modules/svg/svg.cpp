#include "modules/svg/svg.h"

#include "modules/common/glue.h"

namespace {
void ReadHeader(const uint8_t*, size_t, TCodecHeader&)
{
    codecglue::Fail("This format is not supported yet");
}

void Decode(const TCodecRequest&, TCodecSink&)
{
    codecglue::Fail("This format is not supported yet");
}
}  // namespace

const TCodecModuleTable* SvgModuleTable()
{
    static constexpr TCodecModuleTable table {ReadHeader, Decode};
    return &table;
}
