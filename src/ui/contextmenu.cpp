#include "ui/contextmenu.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"
#include "platform/userdirs.h"

namespace {

constexpr const char* kScriptName = "Create thumbnail(s)";
// The service menu's record of the folders that registering created, so
// that removing the entry can remove them again once they are empty.
constexpr const char* kCreatedFoldersKey = "X-Miniaro-Created-Folders";
// The file manager each script serves, in the order of ContextMenuScriptPaths.
constexpr const char* kFileManagers[] = {"nautilus", "nemo", "caja"};

std::string HomeDir()
{
    if (std::string home = HomeFolder(); !home.empty()) return home;
    // No usable HOME: ask the password database.
    struct passwd pw { };
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        std::string home = found->pw_dir;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        return home;
    }
    return "/";
}

// The XDG base directory rules: a relative or empty value is ignored.
std::string XdgDir(const char* variable, const char* fallbackBelowHome)
{
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    std::string home = HomeDir();
    return (home == "/" ? std::string() : home) + "/" + fallbackBelowHome;
}

std::string Join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string ParentOf(const std::string& path)
{
    size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash == std::string::npos) return ".";
    while (slash > 0 && path[slash - 1] == '/') --slash;
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFolder(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A string list value of a key file: each item ends in ";", and ";", "\"
// and control characters inside an item are escaped.
std::string EscapeListItem(const std::string& item)
{
    std::string out;
    for (char c : item) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case ';': out += "\\;"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out + ";";
}

std::vector<std::string> ParseList(const std::string& value)
{
    std::vector<std::string> items;
    std::string item;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            item += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else if (c == ';') {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

// The folders recorded in an existing service menu (none when it cannot
// be read).
std::vector<std::string> RecordedFolders(const std::string& serviceMenu)
{
    int fd = ::open(serviceMenu.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st { };
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const std::string key = std::string(kCreatedFoldersKey) + "=";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, key.size(), key) == 0)
            return ParseList(text.substr(start + key.size(), end - start - key.size()));
        start = end + 1;
    }
    return {};
}

// Everything one registration has put on disk, undone in reverse order
// unless the registration completes: registering is all or nothing.
class TRegistration {
public:
    ~TRegistration()
    {
        if (done_) return;
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    }
    void Done() { done_ = true; }
    const std::vector<std::string>& CreatedFolders() const { return folders_; }

    // Creates the folder and its missing parents, recording those it made.
    void MakeFolder(const std::string& folder)
    {
        if (IsFolder(folder)) return;
        const std::string parent = ParentOf(folder);
        if (parent != folder) MakeFolder(parent);
        if (::mkdir(folder.c_str(), 0755) == 0)
            folders_.push_back(folder);
        else if (errno == EEXIST && !IsFolder(folder))
            Fail(folder, ENOTDIR);  // a file stands where the folder should be
        else if (errno != EEXIST)
            Fail(folder, errno);
    }

    // Writes one piece beside its final name, makes it executable and
    // renames it into place, so that a half-written piece never appears.
    void WritePiece(const std::string& path, const std::string& text)
    {
        const bool existed = ::access(path.c_str(), F_OK) == 0;
        std::string tmpl = path + ".XXXXXX";
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) Fail(path, errno);
        int err = 0;
        bool ok = ::fchmod(fd, 0755) == 0 && WriteAll(fd, text);
        if (!ok) err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(tmpl.c_str());
            Fail(path, err);
        }
        // A piece that replaced a file of the same name cannot be undone.
        if (!existed) files_.push_back(path);
    }

    // The entry's pieces are unnamed values of one entry: the name in the
    // message is empty. The path and the system's reason follow.
    [[noreturn]] static void Fail(const std::string& path, int err)
    {
        throw ERegistryException(Format(kFailedToSetData, "") + "\n" + path + ": " + std::strerror(err));
    }

private:
    std::vector<std::string> files_, folders_;
    bool done_ = false;
};

}  // namespace

std::string XdgDataHome()
{
    return XdgDir("XDG_DATA_HOME", ".local/share");
}

std::string XdgConfigHome()
{
    return XdgDir("XDG_CONFIG_HOME", ".config");
}

std::string ServiceMenuPath()
{
    return Join(XdgDataHome(), std::string("kio/servicemenus/") + kVerbName + ".desktop");
}

std::vector<std::string> ContextMenuScriptPaths()
{
    return {
        Join(XdgDataHome(), std::string("nautilus/scripts/") + kScriptName),
        Join(XdgDataHome(), std::string("nemo/scripts/") + kScriptName),
        Join(XdgConfigHome(), std::string("caja/scripts/") + kScriptName),
    };
}

std::string DesktopExecArgument(const std::string& arg)
{
    // Quoting rule of the Exec key.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Escapes of a string value, applied on top.
    std::string escaped;
    escaped.reserve(quoted.size() + 8);
    for (char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

std::string ShellQuote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string ServiceMenuText(const std::string& exePath, const std::vector<std::string>& createdFolders)
{
    std::string record;
    if (!createdFolders.empty()) {
        record = std::string(kCreatedFoldersKey) + "=";
        for (const std::string& folder : createdFolders) record += EscapeListItem(folder);
        record += "\n";
    }
    // %f: one file per command; with several files selected the file
    // manager starts the program once for each.
    return std::string("[Desktop Entry]\n"
                       "Type=Service\n"
                       "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                       "MimeType=all/allfiles;\n"
                       "X-KDE-Priority=TopLevel\n") +
        record + "Actions=" + kVerbName + ";\n\n[Desktop Action " + kVerbName + "]\nName=" + kContextMenuText +
        "\nIcon=miniaro\nExec=" + DesktopExecArgument(exePath) + " %f\n";
}

std::string ContextMenuScriptText(const std::string& exePath)
{
    // The file managers run scripts in the current folder with the selected
    // names as arguments; each file gets its own run, with an absolute path.
    return "#!/bin/sh\n"
           "# Create thumbnail(s): makes a thumbnail of each selected file.\n"
           "for f in \"$@\"; do\n"
           "    case $f in\n"
           "        /*) ;;\n"
           "        *) f=$PWD/$f ;;\n"
           "    esac\n"
           "    " +
        ShellQuote(exePath) +
        " \"$f\"\n"
        "done\n";
}

bool IsContextMenuRegistered()
{
    // Non-blocking, so that a FIFO in its place cannot hang the dialog.
    int fd = ::open(ServiceMenuPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st { };
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

void RegisterContextMenu()
{
    RegisterContextMenu(ExecutablePath());
}

void RegisterContextMenu(const std::string& exePath)
{
    if (IsContextMenuRegistered()) return;
    TRegistration registration;
    // A script goes where its folder exists or its file manager is
    // installed; nothing is created for file managers the user does not have.
    const std::vector<std::string> scripts = ContextMenuScriptPaths();
    std::vector<std::string> wanted;
    for (size_t i = 0; i < scripts.size(); ++i) {
        const std::string folder = ParentOf(scripts[i]);
        if (IsFolder(folder) || IsProgramOnPath(kFileManagers[i])) {
            registration.MakeFolder(folder);
            wanted.push_back(scripts[i]);
        }
    }
    const std::string serviceMenu = ServiceMenuPath();
    registration.MakeFolder(ParentOf(serviceMenu));
    const std::string script = ContextMenuScriptText(exePath);
    for (const std::string& path : wanted) registration.WritePiece(path, script);
    // The service menu last: its presence is what "registered" means.
    registration.WritePiece(serviceMenu, ServiceMenuText(exePath, registration.CreatedFolders()));
    registration.Done();
}

void UnregisterContextMenu()
{
    // Every piece goes, even when the service menu is already missing, so
    // that scripts left from a partly written entry can still be removed.
    const std::string serviceMenu = ServiceMenuPath();
    const std::vector<std::string> created = RecordedFolders(serviceMenu);
    ::unlink(serviceMenu.c_str());
    for (const std::string& path : ContextMenuScriptPaths()) ::unlink(path.c_str());
    // The folders registering created, deepest first; rmdir removes only
    // empty ones, so whatever the user has put there since stays.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        if (!it->empty() && (*it)[0] == '/') ::rmdir(it->c_str());
}
