/*
 * Lets content tests look at a stream's bytes without moving it: PeekBytes reads and seeks back,
 * and StreamHasBytes fails when fewer than at + n bytes are there.
 */
#include "picture/format.h"

#include <cstring>
#include <vector>

#include "base/streams.h"

size_t PeekBytes(TStream& stream, void* buffer, size_t size)
{
    const int64_t position = stream.Position();
    const size_t got = stream.Read(buffer, size);
    stream.SetPosition(position);
    return got;
}

bool StreamHasBytes(TStream& stream, const void* magic, size_t n, size_t at)
{
    std::vector<uint8_t> head(at + n);
    return PeekBytes(stream, head.data(), head.size()) == head.size() && std::memcmp(head.data() + at, magic, n) == 0;
}
