// Exception classes of the program. Every failure is an exception carrying a
// fixed English message; the thumbnail job shows that text in one message box.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

// printf-style formatting (%s, %d, %u, %x ...) into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) { }
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

private:
    std::string message_;
};

#define MINIARO_EXCEPTION(Name, Parent)                                                                                \
    class Name : public Parent {                                                                                       \
    public:                                                                                                            \
        using Parent::Parent;                                                                                          \
    }

// Picture framework
MINIARO_EXCEPTION(EInvalidGraphic, Exception);
MINIARO_EXCEPTION(EInvalidGraphicOperation, Exception);
MINIARO_EXCEPTION(EConvertError, Exception);
MINIARO_EXCEPTION(EOutOfResources, Exception);
MINIARO_EXCEPTION(EOSError, Exception);
MINIARO_EXCEPTION(EOutOfMemory, Exception);

// Streams and files
MINIARO_EXCEPTION(EStreamError, Exception);
MINIARO_EXCEPTION(EReadError, EStreamError);
MINIARO_EXCEPTION(EWriteError, EStreamError);
MINIARO_EXCEPTION(EFileStreamError, EStreamError);
MINIARO_EXCEPTION(EFOpenError, EFileStreamError);
MINIARO_EXCEPTION(EFCreateError, EFileStreamError);

// Arithmetic and assertions
MINIARO_EXCEPTION(EZeroDivide, Exception);
MINIARO_EXCEPTION(EAssertionFailed, Exception);

// Settings and the job
MINIARO_EXCEPTION(EIniFileException, Exception);
MINIARO_EXCEPTION(EJobError, Exception);

// Codecs and readers (each codec may derive further classes from these)
MINIARO_EXCEPTION(EJPEG, EInvalidGraphic);
MINIARO_EXCEPTION(GIFException, Exception);
MINIARO_EXCEPTION(EColorConversionError, Exception);
MINIARO_EXCEPTION(EGraphicCompression, Exception);

// Fixed messages shared by several places.
namespace msg {
inline constexpr const char* StreamRead = "Stream read error";
inline constexpr const char* StreamWrite = "Stream write error";
inline constexpr const char* OutOfResources = "Out of system resources";
inline constexpr const char* InvalidBitmap = "Bitmap image is not valid";
inline constexpr const char* ScanLineRange = "Scan line index out of range";
inline constexpr const char* InvalidPixelFormat = "Invalid pixel format";
inline constexpr const char* UnknownExtension = "Unknown picture file extension (.%s)";
inline constexpr const char* CannotAssign = "Cannot assign a %s to a %s";
inline constexpr const char* CannotOpenFile = "Cannot open file \"%s\". %s";
inline constexpr const char* CannotCreateFile = "Cannot create file \"%s\". %s";
inline constexpr const char* CannotWriteFile = "Cannot write file \"%s\". %s";
inline constexpr const char* FileChanged =
    "The file \"%s\" changed while it was being read. Try again once it is complete";
inline constexpr const char* ZeroDivide = "Floating point division by zero";
inline constexpr const char* SourceTooSmall = "Source bitmap too small";
}  // namespace msg

// Assertions raise EAssertionFailed with "%s (%s, line %d)". The file named is
// the program's main source file; the line is the one the caller states.
inline constexpr const char* kMainSourceFile = "miniaro.cpp";
[[noreturn]] void AssertionFailed(const char* message, int line);
