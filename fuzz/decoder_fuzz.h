// Shared body of the decoder fuzz targets: the first byte selects decoder
// options, the next two the unpacked size, the rest is the packed data. Each
// input is decoded twice with one decoder, as readers do row after row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/exceptions.h"
#include "readers/decoders/compression.h"

// make(options) creates the decoder; units(options, bytes) gives the
// unpacked count the decoder is asked for when it does not count bytes.
template <class Make, class Units> int FuzzDecoder(const uint8_t* data, size_t size, Make make, Units units)
{
    if (size < 3) return 0;
    const unsigned options = data[0];
    const size_t outSize = (size_t(data[1]) << 8 | data[2]) + 1;
    std::vector<uint8_t> packed(data + 3, data + size);
    std::vector<uint8_t> out(outSize);
    try {
        std::unique_ptr<TDecoder> d = make(options);
        d->BeginUnpack();
        for (int pass = 0; pass < 2; ++pass) {
            const uint8_t* src = packed.data();
            uint8_t* dst = out.data();
            d->Unpack(src, dst, int32_t(packed.size()), int32_t(units(options, outSize)));
        }
        d->EndUnpack();
    } catch (const Exception&) { }
    return 0;
}

template <class Make> int FuzzDecoder(const uint8_t* data, size_t size, Make make)
{
    return FuzzDecoder(data, size, make, [](unsigned, size_t bytes) { return bytes; });
}
