// The decoder of PNG-compressed icon entries, which the icon picture uses
// through SetIconPNGDecoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "picture/icon.h"

std::unique_ptr<TIconPNG> DecodeIconPNG(const uint8_t* data, size_t size);
