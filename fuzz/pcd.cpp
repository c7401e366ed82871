// Loads arbitrary bytes as a PhotoCD file.
#include "readers/pcd.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzLoad<TPCDGraphic>(data, size); }
