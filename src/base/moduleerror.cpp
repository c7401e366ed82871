/*
 * Turns the exception being handled into a TModuleError record of a kind and a bounded message,
 * and turns such a record back into a thrown exception. CaptureModuleError and RaiseModuleError
 * are the two halves of one round trip, and the kind is chosen by the order of the catch clauses.
 */
#include "base/moduleerror.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "base/exceptions.h"

namespace {
// Copies at most 1023 bytes and always writes the last byte as the terminator, because strncpy
// leaves a cut text unterminated; a null text becomes empty.
void SetMessage(TModuleError& error, const char* text)
{
    std::strncpy(error.Message, text ? text : "", sizeof error.Message - 1);
    error.Message[sizeof error.Message - 1] = 0;
}
}  // namespace

void CaptureModuleError(TModuleError& error) noexcept
{
    // The bare rethrow needs an active catch block. The first matching clause wins, so a type
    // listed earlier takes precedence over any base of it listed later; std::bad_alloc is recorded
    // as OutOfResources.
    try {
        throw;
    } catch (const EInvalidGraphic& e) {
        error.Kind = TModuleError::InvalidGraphic;
        SetMessage(error, e.what());
    } catch (const EOutOfResources& e) {
        error.Kind = TModuleError::OutOfResources;
        SetMessage(error, e.what());
    } catch (const EOutOfMemory& e) {
        error.Kind = TModuleError::OutOfMemory;
        SetMessage(error, e.what());
    } catch (const EOSError& e) {
        error.Kind = TModuleError::OSError;
        SetMessage(error, e.what());
    } catch (const EReadError& e) {
        error.Kind = TModuleError::ReadError;
        SetMessage(error, e.what());
    } catch (const std::bad_alloc&) {
        error.Kind = TModuleError::OutOfResources;
        SetMessage(error, msg::OutOfResources);
    } catch (const std::exception& e) {
        error.Kind = TModuleError::Other;
        SetMessage(error, e.what());
    } catch (...) {
        error.Kind = TModuleError::Other;
        SetMessage(error, "Unknown error in a module");
    }
}

void RaiseModuleError(const TModuleError& error)
{
    // strnlen bounds the length by the array, so a message filling all 1024 bytes still converts;
    // None and Other both fall to Exception.
    const std::string text(error.Message, strnlen(error.Message, sizeof error.Message));
    switch (error.Kind) {
    case TModuleError::InvalidGraphic: throw EInvalidGraphic(text);
    case TModuleError::OutOfResources: throw EOutOfResources(text);
    case TModuleError::OutOfMemory: throw EOutOfMemory(text);
    case TModuleError::OSError: throw EOSError(text);
    case TModuleError::ReadError: throw EReadError(text);
    default: throw Exception(text);
    }
}
