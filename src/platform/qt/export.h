// The C entry point of libminiaro_qt.so, looked up by name with dlsym.
#pragma once

#define MINIARO_QT_EXPORT extern "C" __attribute__((visibility("default")))

// Shows a modal box with the text, an OK button and the caption. Returns 1
// once it has been shown and closed, 0 when no display could be opened.
MINIARO_QT_EXPORT int miniaro_message_box(const char* caption, const char* text);
