#include "platform/userdirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string HomeFolder()
{
    // HOME as the desktop sets it; where it is unset, empty or relative (a
    // job started by cron, a service, "env -i"), the password database's
    // entry. Only then are the name services asked, so an ordinary job never
    // loads their modules.
    std::string home;
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] == '/') {
        home = env;
    } else {
        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string ExpandHomeFolder(const std::string& path)
{
    if (path != "~" && path.rfind("~/", 0) != 0) return path;
    std::string home = HomeFolder();
    if (home.empty()) return path;  // no home to go by: the text as it stands
    if (home == "/") home.clear();
    return path == "~" ? (home.empty() ? "/" : home) : home + path.substr(1);
}

bool IsProgramOnPath(const std::string& name)
{
    const char* env = std::getenv("PATH");
    if (env == nullptr || name.empty() || name.find('/') != std::string::npos) return false;
    const std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            struct stat st { };
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return true;
        }
        start = end + 1;
    }
    return false;
}

std::string ThumbnailCacheFolder()
{
    // A relative XDG_CACHE_HOME is invalid and ignored, as the base
    // directory rules say.
    const char* env = std::getenv("XDG_CACHE_HOME");
    std::string cache;
    if (env != nullptr && env[0] == '/') {
        cache = env;
        while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
    } else {
        cache = HomeFolder();
        if (cache.empty()) return {};
        if (cache != "/") cache += '/';
        cache += ".cache";
    }
    if (cache != "/") cache += '/';
    return cache + "thumbnails";
}
