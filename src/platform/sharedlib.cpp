/*
 * Thin wrappers over dlopen and dlsym.
 */
#include "platform/sharedlib.h"

#include <dlfcn.h>

void* OpenSharedLibrary(const char* soname) noexcept
{
    return dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

void* SharedLibrarySymbol(void* library, const char* name) noexcept
{
    // A null handle, from a failed open, gives null without calling dlsym.
    return library ? dlsym(library, name) : nullptr;
}
