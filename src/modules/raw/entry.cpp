// The entry of miniaro-raw.so, the one symbol the module exports.
#include "modules/raw/raw.h"

MINIARO_CODEC_MODULE_ENTRY(RawModuleTable)
