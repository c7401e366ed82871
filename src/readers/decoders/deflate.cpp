// The functions of libdeflate the deflate decoder uses, forwarded to the
// library opened on first use (platform/sharedlib.h): only a job on a
// deflate-compressed TIFF maps it. Without the library no decompressor is
// made, and every strip goes through zlib.
#include <libdeflate.h>

#include "platform/sharedlib.h"

namespace {
struct TLibDeflate {
    decltype(&libdeflate_alloc_decompressor) Alloc = nullptr;
    decltype(&libdeflate_deflate_decompress_ex) Decompress = nullptr;
    decltype(&libdeflate_free_decompressor) Free = nullptr;
};

const TLibDeflate& LibDeflate()
{
    static const TLibDeflate lib = [] {
        TLibDeflate l;
        void* so = OpenSharedLibrary("libdeflate.so.0");
        l.Alloc = SharedLibraryFunction<decltype(l.Alloc)>(so, "libdeflate_alloc_decompressor");
        l.Decompress = SharedLibraryFunction<decltype(l.Decompress)>(so, "libdeflate_deflate_decompress_ex");
        l.Free = SharedLibraryFunction<decltype(l.Free)>(so, "libdeflate_free_decompressor");
        if (!l.Alloc || !l.Decompress || !l.Free) l = TLibDeflate {};
        return l;
    }();
    return lib;
}
}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) struct libdeflate_decompressor* libdeflate_alloc_decompressor(void)
{
    return LibDeflate().Alloc ? LibDeflate().Alloc() : nullptr;
}
__attribute__((visibility("hidden"))) enum libdeflate_result
libdeflate_deflate_decompress_ex(struct libdeflate_decompressor* d, const void* in, size_t inBytes, void* out,
                                 size_t outBytes, size_t* inRead, size_t* outWritten)
{
    return LibDeflate().Decompress(d, in, inBytes, out, outBytes, inRead, outWritten);
}
__attribute__((visibility("hidden"))) void libdeflate_free_decompressor(struct libdeflate_decompressor* d)
{
    LibDeflate().Free(d);
}
}
