#include "platform/module.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "base/exceptions.h"
#include "platform/system.h"

namespace {
// Tables by module name, made on first use (a test provides its linked
// module from a static initializer). Modules stay open until the process
// ends: their libraries (fontconfig's caches, Cairo's) keep state that
// outlives a call.
struct TModules {
    std::mutex lock;
    std::map<std::string, const void*> tables;
};
TModules& Modules()
{
    static TModules modules;
    return modules;
}

[[noreturn]] void CannotLoad(const std::string& name, const std::string& format, const std::string& reason)
{
    throw EOSError(Format("Cannot load the %s module (%s) for %s files: %s", name.c_str(), ModuleFileName(name).c_str(),
                          format.c_str(), reason.c_str()));
}
}  // namespace

std::string ModuleFileName(const std::string& name)
{
    return "miniaro-" + name + ".so";
}

void ProvideLinkedModule(const std::string& name, const void* table)
{
    TModules& m = Modules();
    std::lock_guard<std::mutex> lock(m.lock);
    m.tables[name] = table;
}

const void* LoadModule(const std::string& name, const std::string& format, uint32_t version)
{
    TModules& m = Modules();
    std::lock_guard<std::mutex> lock(m.lock);
    if (auto it = m.tables.find(name); it != m.tables.end()) return it->second;

    const std::string file = ModuleFileName(name);
    const std::string path = HelperFilePath(file.c_str(), false);
    if (path.empty()) CannotLoad(name, format, "it is not installed beside the program or in ../lib/miniaro");
    // Bound now, so that a missing symbol fails here rather than in the
    // middle of a drawing; local, so that two modules never see each other;
    // never unloaded, since the libraries it brought in (Cairo, fontconfig)
    // keep state of their own from their initialisers on.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* e = dlerror();
        CannotLoad(name, format, e ? e : path);
    }
    auto entry = reinterpret_cast<TModuleEntry>(dlsym(handle, kModuleEntry));
    const void* table = entry ? entry(version) : nullptr;
    if (!table) {
        dlclose(handle);
        CannotLoad(name, format, entry ? path + " is of another version of the program" : path + " is not a module");
    }
    m.tables[name] = table;
    return table;
}
