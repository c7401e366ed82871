#include "platform/system.h"
#include "platform/jobslots.h"

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <mutex>
#include <unistd.h>

#include <xcb/xcb.h>
#include <X11/keysym.h>

extern char** environ;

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

namespace {
const char* Env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}
}  // namespace

std::string UserSettingsFilePath()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory rules say.
    const char* config = Env("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/miniaro/miniaro.ini";
    const char* home = Env("HOME");
    if (!home) return {};
    return std::string(home) + "/.config/miniaro/miniaro.ini";
}

std::string SettingsFilePathFor(const std::string& exePath)
{
    std::string beside = ChangeFileExt(exePath, ".ini");
    struct stat st { };
    // A settings file beside the executable makes a portable copy (or a
    // build folder set up for a demo). Anything by that name counts, a
    // dangling link too: writing it then fails with a message that names
    // it, rather than moving the settings. A writable folder alone does not
    // count: ~/.local/bin is writable and on PATH, no place for settings.
    if (::lstat(beside.c_str(), &st) == 0) return beside;
    std::string user = UserSettingsFilePath();
    return user.empty() ? beside : user;
}

std::string SettingsFilePath()
{
    return SettingsFilePathFor(ExecutablePath());
}

void CreateSettingsFolder(const std::string& settingsPath)
{
    const std::string user = UserSettingsFilePath();
    if (user.empty() || settingsPath != user) return;
    // Each missing folder on the way ($XDG_CONFIG_HOME itself may be
    // missing); failures show later, when the file is written.
    for (size_t slash = user.find('/', 1); slash != std::string::npos; slash = user.find('/', slash + 1))
        ::mkdir(user.substr(0, slash).c_str(), 0700);
}

bool DisplayAvailable()
{
    return Env("DISPLAY") || Env("WAYLAND_DISPLAY");
}

namespace {
// libxcb, opened only when a display is named: a job without one (the
// thumbnailer, a script) maps neither it nor its libraries.
struct TXcb {
    decltype(&xcb_connect) connect;
    decltype(&xcb_connection_has_error) connection_has_error;
    decltype(&xcb_disconnect) disconnect;
    decltype(&xcb_get_setup) get_setup;
    decltype(&xcb_query_keymap) query_keymap;
    decltype(&xcb_query_keymap_reply) query_keymap_reply;
    decltype(&xcb_get_keyboard_mapping) get_keyboard_mapping;
    decltype(&xcb_get_keyboard_mapping_reply) get_keyboard_mapping_reply;
    decltype(&xcb_get_keyboard_mapping_keysyms) get_keyboard_mapping_keysyms;
    decltype(&xcb_get_keyboard_mapping_keysyms_length) get_keyboard_mapping_keysyms_length;
};

const TXcb* Xcb()
{
    static const TXcb* xcb = []() -> const TXcb* {
        void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static TXcb t;
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            ok = ok && fn;
        };
        get(t.connect, "xcb_connect");
        get(t.connection_has_error, "xcb_connection_has_error");
        get(t.disconnect, "xcb_disconnect");
        get(t.get_setup, "xcb_get_setup");
        get(t.query_keymap, "xcb_query_keymap");
        get(t.query_keymap_reply, "xcb_query_keymap_reply");
        get(t.get_keyboard_mapping, "xcb_get_keyboard_mapping");
        get(t.get_keyboard_mapping_reply, "xcb_get_keyboard_mapping_reply");
        get(t.get_keyboard_mapping_keysyms, "xcb_get_keyboard_mapping_keysyms");
        get(t.get_keyboard_mapping_keysyms_length, "xcb_get_keyboard_mapping_keysyms_length");
        return ok ? &t : nullptr;
    }();
    return xcb;
}
}  // namespace

bool IsControlKeyDown()
{
    // A Wayland client cannot read the keyboard without a focused window, and
    // connecting to XWayland could start it: there the key counts as not held.
    if (Env("WAYLAND_DISPLAY") || !Env("DISPLAY")) return false;
    const TXcb* x = Xcb();
    if (!x) return false;
    // The core protocol's QueryKeymap through xcb, the transport under Xlib:
    // one connection set-up and one round trip, where Xlib's own set-up
    // (extensions, a default GC) takes several. This is part of every run on
    // a desktop. Only when keys are held is the keyboard mapping asked for,
    // and only for the held range.
    xcb_connection_t* c = x->connect(nullptr, nullptr);
    if (x->connection_has_error(c)) {
        x->disconnect(c);
        return false;
    }
    const xcb_setup_t* setup = x->get_setup(c);
    xcb_query_keymap_reply_t* keymap = x->query_keymap_reply(c, x->query_keymap(c), nullptr);
    int lowest = 256, highest = -1;
    if (keymap)
        for (int code = setup->min_keycode; code <= setup->max_keycode; ++code)
            if (keymap->keys[code / 8] & (1u << (code % 8))) lowest = std::min(lowest, code), highest = code;
    bool down = false;
    xcb_get_keyboard_mapping_reply_t* mapping = nullptr;
    if (highest >= lowest) {
        const int count = std::min(highest - lowest + 1, 255);
        mapping = x->get_keyboard_mapping_reply(c, x->get_keyboard_mapping(c, xcb_keycode_t(lowest), uint8_t(count)),
                                                nullptr);
        if (mapping && mapping->keysyms_per_keycode > 0) {
            // Every held key that gives Control_L or Control_R, in any place.
            const xcb_keysym_t* syms = x->get_keyboard_mapping_keysyms(mapping);
            const int per = mapping->keysyms_per_keycode;
            const int keys = std::min(count, x->get_keyboard_mapping_keysyms_length(mapping) / per);
            for (int k = 0; k < keys && !down; ++k) {
                const int code = lowest + k;
                if (!(keymap->keys[code / 8] & (1u << (code % 8)))) continue;
                for (int j = 0; j < per; ++j)
                    if (syms[k * per + j] == XK_Control_L || syms[k * per + j] == XK_Control_R) down = true;
            }
        }
    }
    std::free(keymap);
    std::free(mapping);
    x->disconnect(c);
    return down;
}

namespace {
// Whether a path belongs to this user or to root and nobody else may change it.
bool OwnedAndClosed(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_uid == getuid() || st.st_uid == 0) &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

std::string HelperProgramPath(const char* name)
{
    return HelperFilePath(name, true);
}

std::string HelperFilePath(const char* name, bool executable)
{
    const int mode = executable ? X_OK : R_OK;
    std::string exe = ExecutablePath();
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    const std::string candidates[] = {
        dir + name,
        dir + "../lib/miniaro/" + name,
    };
    for (const std::string& path : candidates)
        if (access(path.c_str(), mode) == 0) return path;
#ifdef MINIARO_HELPER_DIR
    // The build folder, for a copy of the executable run elsewhere (the
    // tests do that). An installed copy still carries this path, which may
    // be anybody's by now: only a program and folder that this user or root
    // owns and nobody else can write are started.
    const std::string built = std::string(MINIARO_HELPER_DIR) + "/" + name;
    if (access(built.c_str(), mode) == 0 && OwnedAndClosed(built) && OwnedAndClosed(MINIARO_HELPER_DIR)) return built;
#endif
    return {};
}

namespace {
// Runs the message box program and waits for it to close; false when it
// could not show the box (no program, no display answering).
bool RunMessageBoxProgram(const std::string& caption, const std::string& text)
{
    std::string program = HelperProgramPath(kMessageBoxProgram);
    if (program.empty()) return false;
    char* argv[] = {program.data(), const_cast<char*>(caption.c_str()), const_cast<char*>(text.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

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
    // A box waits for the user: the job gives up its slot first, so that
    // the other jobs go on meanwhile.
    ReleaseJobSlot();
    if (DisplayAvailable() && RunMessageBoxProgram(caption, text)) return;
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
