// The entry of miniaro-svg.so, the one symbol the module exports.
#include "modules/svg/svg.h"

MINIARO_CODEC_MODULE_ENTRY(SvgModuleTable)
