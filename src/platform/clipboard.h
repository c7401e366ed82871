// The desktop clipboard. The thumbnail is handed to a small holder process
// (miniaro-clipboard, a Qt program) that owns the X11 clipboard and keeps
// serving the image after this process has ended, until another program
// takes the clipboard. This process itself never loads Qt for it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/exceptions.h"

MINIARO_EXCEPTION(EClipboardException, Exception);

namespace msg {
inline constexpr const char* CannotOpenClipboard = "Cannot open clipboard";
}

// Replaces the clipboard's contents with one image, offered as image/png
// (the bytes of a PNG file) and image/bmp (the bytes of a BMP file); an empty
// vector is not offered. Raises EClipboardException "Cannot open clipboard"
// when there is no display, the holder is missing, or the clipboard could
// not be taken.
void SetClipboardImage(const std::vector<uint8_t>& png, const std::vector<uint8_t>& bmp);
