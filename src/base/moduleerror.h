// Errors across a module's boundary. The program carries its own copy of the
// C++ runtime (it starts faster without loading libstdc++), while a module
// and the libraries it wraps use the system's shared one, so no exception
// may pass between the two: each side catches what it raises, hands the
// other a TModuleError, and the other side raises it again as the same kind
// of exception with the same message.
#pragma once

#include <cstddef>

struct TModuleError {
    enum TKind : int { None, Other, InvalidGraphic, OutOfResources, OutOfMemory, OSError, ReadError };
    TKind Kind = None;
    char Message[1024] = {};
};

// Inside a catch block: records the exception being handled (any type).
void CaptureModuleError(TModuleError& error) noexcept;

// Raises the recorded error as an exception of its kind.
[[noreturn]] void RaiseModuleError(const TModuleError& error);

// Runs f, returning true, or false with what it raised in error.
template <class F> bool CallAcrossModule(TModuleError& error, F&& f) noexcept
{
    try {
        f();
        return true;
    } catch (...) {
        CaptureModuleError(error);
        return false;
    }
}
