/*
 * Formats printf-style messages into std::string by measuring first and then writing.
 * AssertionFailed throws such a message naming the main source file and the caller's line.
 */
#include "base/exceptions.h"

#include <cstdio>
#include <vector>

std::string FormatV(const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // Measured on a copy, because a va_list can be walked only once.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = FormatV(fmt, args);
    va_end(args);
    return out;
}

void AssertionFailed(const char* message, int line)
{
    throw EAssertionFailed(Format("%s (%s, line %d)", message, kMainSourceFile, line));
}
