// The entry of miniaro-jxl.so, the one symbol the module exports.
#include "modules/jxl/jxl.h"

MINIARO_CODEC_MODULE_ENTRY(JpegXLModuleTable)
