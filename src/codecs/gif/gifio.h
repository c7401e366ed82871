// Exact reads shared by the GIF files: a stream that ends too soon raises
// "Premature end of data".
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"

namespace gifdetail {

[[noreturn]] inline void PrematureEnd()
{
    throw GIFException("Premature end of data");
}

inline void ReadExact(TStream& s, void* buffer, size_t count)
{
    if (s.Read(buffer, count) != count) PrematureEnd();
}

inline uint8_t ReadU8(TStream& s)
{
    uint8_t b;
    ReadExact(s, &b, 1);
    return b;
}

inline void SkipExact(TStream& s, int64_t count)
{
    if (count <= 0) return;
    if (s.Remaining() < count) {
        s.Seek(0, TSeekOrigin::End);
        PrematureEnd();
    }
    s.Seek(count, TSeekOrigin::Current);
}

}  // namespace gifdetail
