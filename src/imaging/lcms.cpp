// The few functions of lcms the colour conversion uses, forwarded to
// liblcms2 opened on first use (platform/sharedlib.h): a job on a picture
// without a colour profile never maps it. Without the library, no profile
// opens, so pictures keep their colours as stored.
#include <lcms2.h>

#include "platform/sharedlib.h"

namespace {
// Pointers to the library's functions, typed from lcms2.h; Complete is true only when all ten were
// found.
struct TLcms {
    decltype(&cmsSetLogErrorHandler) SetLogErrorHandler = nullptr;
    decltype(&cmsOpenProfileFromMem) OpenProfileFromMem = nullptr;
    decltype(&cmsCloseProfile) CloseProfile = nullptr;
    decltype(&cmsGetColorSpace) GetColorSpace = nullptr;
    decltype(&cmsGetDeviceClass) GetDeviceClass = nullptr;
    decltype(&cmsIsIntentSupported) IsIntentSupported = nullptr;
    decltype(&cmsCreate_sRGBProfile) Create_sRGBProfile = nullptr;
    decltype(&cmsCreateTransform) CreateTransform = nullptr;
    decltype(&cmsDeleteTransform) DeleteTransform = nullptr;
    decltype(&cmsDoTransform) DoTransform = nullptr;
    bool Complete = false;
};

const TLcms& Lcms()
{
    // A function-local static is initialised once, on the first call, even when several threads
    // call; every later call reuses the result, including a failed load.
    static const TLcms lcms = [] {
        TLcms l;
        // The handle is never closed here, so the bound pointers stay valid for the rest of the
        // process.
        void* lib = OpenSharedLibrary("liblcms2.so.2");
        if (!lib) return l;
// Stringises the member name with a cms prefix, so MINIARO_BIND(DoTransform) looks up
// cmsDoTransform and casts the result to the member's type.
#define MINIARO_BIND(name) l.name = SharedLibraryFunction<decltype(l.name)>(lib, "cms" #name)
        MINIARO_BIND(SetLogErrorHandler);
        MINIARO_BIND(OpenProfileFromMem);
        MINIARO_BIND(CloseProfile);
        MINIARO_BIND(GetColorSpace);
        MINIARO_BIND(GetDeviceClass);
        MINIARO_BIND(IsIntentSupported);
        MINIARO_BIND(Create_sRGBProfile);
        MINIARO_BIND(CreateTransform);
        MINIARO_BIND(DeleteTransform);
        MINIARO_BIND(DoTransform);
#undef MINIARO_BIND
        // A library that lacks any one of the ten counts as absent, so a partly bound set is never
        // called.
        l.Complete = l.SetLogErrorHandler && l.OpenProfileFromMem && l.CloseProfile && l.GetColorSpace &&
            l.GetDeviceClass && l.IsIntentSupported && l.Create_sRGBProfile && l.CreateTransform && l.DeleteTransform &&
            l.DoTransform;
        return l;
    }();
    return lcms;
}
}  // namespace

// Every function below is reached only with a profile or transform that the
// library itself made, except the first two, which work without it.
extern "C" {
// These definitions carry the lcms names, so colorprofile.cpp's calls land here. Hidden visibility
// keeps them out of the module's exported symbols, so a lookup by name in the library finds the
// library's own functions.
__attribute__((visibility("hidden"))) void cmsSetLogErrorHandler(cmsLogErrorHandlerFunction fn)
{
    // Without the library, the handler is simply not installed.
    if (Lcms().Complete) Lcms().SetLogErrorHandler(fn);
}
__attribute__((visibility("hidden"))) cmsHPROFILE cmsOpenProfileFromMem(const void* mem, cmsUInt32Number size)
{
    // Returning nullptr here is what makes every later call unreachable without the library:
    // FromProfile stops at the null profile.
    return Lcms().Complete ? Lcms().OpenProfileFromMem(mem, size) : nullptr;
}
__attribute__((visibility("hidden"))) cmsBool cmsCloseProfile(cmsHPROFILE profile)
{
    // There is no Complete check here: a profile to close exists only if the library opened it.
    return Lcms().CloseProfile(profile);
}
__attribute__((visibility("hidden"))) cmsColorSpaceSignature cmsGetColorSpace(cmsHPROFILE profile)
{
    return Lcms().GetColorSpace(profile);
}
__attribute__((visibility("hidden"))) cmsProfileClassSignature cmsGetDeviceClass(cmsHPROFILE profile)
{
    return Lcms().GetDeviceClass(profile);
}
__attribute__((visibility("hidden"))) cmsBool cmsIsIntentSupported(cmsHPROFILE profile, cmsUInt32Number intent,
                                                                   cmsUInt32Number direction)
{
    return Lcms().IsIntentSupported(profile, intent, direction);
}
__attribute__((visibility("hidden"))) cmsHPROFILE cmsCreate_sRGBProfile(void)
{
    return Lcms().Create_sRGBProfile();
}
__attribute__((visibility("hidden"))) cmsHTRANSFORM cmsCreateTransform(cmsHPROFILE input, cmsUInt32Number inFormat,
                                                                       cmsHPROFILE output, cmsUInt32Number outFormat,
                                                                       cmsUInt32Number intent, cmsUInt32Number flags)
{
    return Lcms().CreateTransform(input, inFormat, output, outFormat, intent, flags);
}
__attribute__((visibility("hidden"))) void cmsDeleteTransform(cmsHTRANSFORM transform)
{
    Lcms().DeleteTransform(transform);
}
__attribute__((visibility("hidden"))) void cmsDoTransform(cmsHTRANSFORM transform, const void* in, void* out,
                                                          cmsUInt32Number count)
{
    Lcms().DoTransform(transform, in, out, count);
}
}
