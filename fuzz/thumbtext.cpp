// Reads arbitrary bytes as a cached thumbnail's text chunks, as the cache
// filler does with every thumbnail it finds in the cache (written by any
// program) to tell whether it is up to date.
#include <cstddef>
#include <cstdint>

#include "app/thumbcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TTextKeys keys = TextChunksOf(data, size);
    size_t total = 0;
    for (const auto& [key, text] : keys) total += key.size() + text.size();
    return total > size ? 1 : 0;
}
