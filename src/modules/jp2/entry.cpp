// The entry of miniaro-jp2.so, the one symbol the module exports.
#include "modules/jp2/jp2.h"

MINIARO_CODEC_MODULE_ENTRY(Jpeg2000ModuleTable)
