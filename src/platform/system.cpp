#include "platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

std::string ExecutablePath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, size_t(n));
}

std::string ChangeFileExt(const std::string& path, const std::string& ext)
{
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) return path + ext;
    return path.substr(0, dot) + ext;
}

std::string SettingsFilePath() { return ChangeFileExt(ExecutablePath(), ".ini"); }

namespace {
const char* Env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}
}  // namespace

bool DisplayAvailable() { return Env("DISPLAY") || Env("WAYLAND_DISPLAY"); }

namespace {
// Xlib is loaded only when a display is named, so that a batch run without
// one (and every run's start-up) does not pay for loading it.
struct TXlib {
    Display* (*OpenDisplay)(const char*) = nullptr;
    int (*QueryKeymap)(Display*, char*) = nullptr;
    KeyCode (*KeysymToKeycode)(Display*, KeySym) = nullptr;
    int (*CloseDisplay)(Display*) = nullptr;
    bool Load()
    {
        void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return false;
        OpenDisplay = reinterpret_cast<decltype(OpenDisplay)>(dlsym(h, "XOpenDisplay"));
        QueryKeymap = reinterpret_cast<decltype(QueryKeymap)>(dlsym(h, "XQueryKeymap"));
        KeysymToKeycode = reinterpret_cast<decltype(KeysymToKeycode)>(dlsym(h, "XKeysymToKeycode"));
        CloseDisplay = reinterpret_cast<decltype(CloseDisplay)>(dlsym(h, "XCloseDisplay"));
        return OpenDisplay && QueryKeymap && KeysymToKeycode && CloseDisplay;
    }
};
}  // namespace

bool IsControlKeyDown()
{
    // A Wayland client cannot read the keyboard without a focused window, and
    // connecting to XWayland could start it: there the key counts as not held.
    if (Env("WAYLAND_DISPLAY") || !Env("DISPLAY")) return false;
    static TXlib x;
    static const bool loaded = x.Load();
    if (!loaded) return false;
    Display* d = x.OpenDisplay(nullptr);
    if (!d) return false;
    char keys[32];
    x.QueryKeymap(d, keys);
    bool down = false;
    for (KeySym sym : {XK_Control_L, XK_Control_R}) {
        KeyCode code = x.KeysymToKeycode(d, sym);
        if (code && (keys[code / 8] & (1 << (code % 8)))) down = true;
    }
    x.CloseDisplay(d);
    return down;
}

namespace {
std::mutex gSinkLock;
TMessageSink gSink;
}  // namespace

void SetMessageSink(TMessageSink sink)
{
    std::lock_guard<std::mutex> lock(gSinkLock);
    gSink = std::move(sink);
}

void ShowMessageBox(const std::string& caption, const std::string& text)
{
    TMessageSink sink;
    {
        std::lock_guard<std::mutex> lock(gSinkLock);
        sink = gSink;
    }
    if (sink) {
        sink(caption, text);
        return;
    }
    if (DisplayAvailable()) {
        using Fn = int (*)(const char*, const char*);
        if (auto fn = reinterpret_cast<Fn>(LoadModuleSymbol("miniaro_qt", "miniaro_message_box")))
            if (fn(caption.c_str(), text.c_str())) return;
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

std::string BatchCaption()
{
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = char(name[i] - 'A' + 'a');
    return name;
}

void* LoadModuleSymbol(const char* module, const char* symbol)
{
    std::string file = std::string("lib") + module + ".so";
    std::string exe = ExecutablePath();
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    const std::string candidates[] = {
        dir + file,
        dir + "../lib/miniaro/" + file,
#ifdef MINIARO_MODULE_DIR
        std::string(MINIARO_MODULE_DIR) + "/" + file,
#endif
    };
    for (const std::string& path : candidates) {
        if (access(path.c_str(), R_OK) != 0) continue;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) continue;
        if (void* sym = dlsym(handle, symbol)) return sym;
    }
    return nullptr;
}
