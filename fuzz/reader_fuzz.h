// Shared body of the reader fuzz targets: arbitrary bytes loaded as one
// picture class, with the same pixel budget as the codec targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"

template <class TPicture> int FuzzLoad(const uint8_t* data, size_t size)
{
    SetPixelBudget(64u << 20);
    TPicture picture;
    TMemoryStream stream(data, size);
    try {
        picture.LoadFromStream(stream);
    } catch (const Exception&) { }
    return 0;
}
