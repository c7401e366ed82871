// Little- and big-endian loads and stores of unsigned integers from byte
// buffers. Every file header in the program goes through these, so that no
// reader depends on the host's byte order or on aligned access.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t LoadU16LE(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint16_t LoadU16BE(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t LoadU32LE(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t LoadU32BE(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t LoadU64LE(const uint8_t* p)
{
    return uint64_t(LoadU32LE(p)) | uint64_t(LoadU32LE(p + 4)) << 32;
}
inline uint64_t LoadU64BE(const uint8_t* p)
{
    return uint64_t(LoadU32BE(p)) << 32 | uint64_t(LoadU32BE(p + 4));
}

// The byte order chosen at run time (TIFF's "II" or "MM").
inline uint16_t LoadU16(const uint8_t* p, bool bigEndian)
{
    return bigEndian ? LoadU16BE(p) : LoadU16LE(p);
}
inline uint32_t LoadU32(const uint8_t* p, bool bigEndian)
{
    return bigEndian ? LoadU32BE(p) : LoadU32LE(p);
}

inline void StoreU16LE(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreU16BE(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void StoreU32LE(uint8_t* p, uint32_t v)
{
    StoreU16LE(p, uint16_t(v));
    StoreU16LE(p + 2, uint16_t(v >> 16));
}
inline void StoreU32BE(uint8_t* p, uint32_t v)
{
    StoreU16BE(p, uint16_t(v >> 16));
    StoreU16BE(p + 2, uint16_t(v));
}

// 16-bit samples kept in memory in the host's order, and the exchange of
// their two bytes.
inline uint16_t LoadU16Host(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void StoreU16Host(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline uint16_t ByteSwap16(uint16_t v)
{
    return uint16_t(v << 8 | v >> 8);
}
