// The entry of miniaro-metafile.so, the one symbol the module exports.
#include "metafile/module.h"

extern "C" __attribute__((visibility("default"))) const void* miniaro_module_table(uint32_t version)
{
    return version == kMetafileModuleVersion ? MetafilePlayerTable() : nullptr;
}
