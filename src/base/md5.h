// MD5 message digests (RFC 1321), for the names of the desktop's thumbnail
// cache, which are the MD5 of the file's URI. Not for anything that needs a
// secure hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TMD5 {
public:
    TMD5();
    void Update(const void* data, size_t size);
    // The digest of everything given; the object is spent afterwards.
    std::array<uint8_t, 16> Finish();

private:
    void Block(const uint8_t* block);
    uint32_t state_[4];
    uint64_t length_ = 0;  // bytes given so far
    uint8_t buffer_[64];
};

// The digest of text as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view text);
