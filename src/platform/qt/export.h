// The C entry points of libminiaro_qt.so, looked up by name with dlsym.
#pragma once

#include <cstddef>
#include <cstdint>

#define MINIARO_QT_EXPORT extern "C" __attribute__((visibility("default")))

// Shows a modal box with the text, an OK button and the caption. Returns 1
// once it has been shown and closed, 0 when no display could be opened.
MINIARO_QT_EXPORT int miniaro_message_box(const char* caption, const char* text);

// Starts a detached holder process that takes the X11 clipboard with the
// data (image/png and image/bmp; empty parts are not offered). Returns 1
// when the holder reported that it owns the clipboard, 0 otherwise.
MINIARO_QT_EXPORT int miniaro_clipboard_set(const uint8_t* png, size_t pngLen, const uint8_t* bmp, size_t bmpLen);

// The holder's protocol: its data arrive on this descriptor (the PNG bytes
// followed by the BMP bytes, lengths in argv[1] and argv[2]); it writes its
// process id (a native int32) and then one result byte to the status
// descriptor: '1' owner of the clipboard, '0' failed.
inline constexpr int kHolderDataFd = 3;
inline constexpr int kHolderStatusFd = 4;
inline constexpr const char* kHolderName = "miniaro-clipboard";
