// Libraries that only some jobs need (lcms for a picture with a colour
// profile, libdeflate for a deflate-compressed TIFF), opened the first time
// one does rather than by the dynamic loader at every start. Their functions
// are reached through small forwarding definitions of the same names
// (imaging/lcms.cpp, readers/decoders/deflate.cpp), so the code that calls
// them reads as if they were linked.
#pragma once

// The library by its soname, opened once (bound now, local, never closed);
// null when it cannot be opened.
void* OpenSharedLibrary(const char* soname) noexcept;

// The address of a function of a library OpenSharedLibrary gave, or null.
template <class F> F SharedLibraryFunction(void* library, const char* name) noexcept
{
    void* SharedLibrarySymbol(void* library, const char* name) noexcept;
    return reinterpret_cast<F>(SharedLibrarySymbol(library, name));
}
