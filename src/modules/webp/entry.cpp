// The entry of miniaro-webp.so, the one symbol the module exports.
#include "modules/webp/webp.h"

MINIARO_CODEC_MODULE_ENTRY(WebPModuleTable)
