// The entry of miniaro-heif.so, the one symbol the module exports.
#include "modules/heif/heif.h"

MINIARO_CODEC_MODULE_ENTRY(HeifModuleTable)
