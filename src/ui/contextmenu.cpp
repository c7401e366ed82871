#include "ui/contextmenu.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/system.h"

namespace {

constexpr const char* kScriptName = "Create thumbnail(s)";

std::string HomeDir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    // No usable HOME: ask the password database.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return "/";
}

// The XDG base directory rules: a relative or empty value is ignored.
std::string XdgDir(const char* variable, const char* fallbackBelowHome) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return value;
    std::string home = HomeDir();
    if (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return (home == "/" ? std::string() : home) + "/" + fallbackBelowHome;
}

std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

[[noreturn]] void RaiseWriteFailure() {
    // The entry's pieces are unnamed values of one entry: the name is empty.
    throw ERegistryException(Format("Failed to set data for '%s'", ""));
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes one piece: its folder is created first (a failure skips the piece
// silently); the file is written beside its final name, made executable and
// renamed into place, so that a half-written piece never appears.
void WritePiece(const std::string& path, const std::string& text) {
    std::filesystem::path target(path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec || !std::filesystem::is_directory(target.parent_path(), ec))
        return;

    std::string tmpl = path + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        RaiseWriteFailure();
    bool ok = ::fchmod(fd, 0755) == 0 && WriteAll(fd, text);
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmpl.c_str());
        RaiseWriteFailure();
    }
}

}  // namespace

std::string XdgDataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

std::string XdgConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

std::string ServiceMenuPath() {
    return Join(XdgDataHome(), std::string("kio/servicemenus/") + kVerbName + ".desktop");
}

std::vector<std::string> ContextMenuScriptPaths() {
    return {
        Join(XdgDataHome(), std::string("nautilus/scripts/") + kScriptName),
        Join(XdgDataHome(), std::string("nemo/scripts/") + kScriptName),
        Join(XdgConfigHome(), std::string("caja/scripts/") + kScriptName),
    };
}

std::string DesktopExecArgument(const std::string& arg) {
    // Quoting rule of the Exec key.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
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

std::string ShellQuote(const std::string& arg) {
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

std::string ServiceMenuText(const std::string& exePath) {
    // %f: one file per command; with several files selected the file
    // manager starts the program once for each.
    return std::string("[Desktop Entry]\n"
                       "Type=Service\n"
                       "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                       "MimeType=all/allfiles;\n"
                       "X-KDE-Priority=TopLevel\n"
                       "Actions=") +
           kVerbName + ";\n\n[Desktop Action " + kVerbName + "]\nName=" + kContextMenuText +
           "\nIcon=miniaro\nExec=" + DesktopExecArgument(exePath) + " %f\n";
}

std::string ContextMenuScriptText(const std::string& exePath) {
    // The file managers run scripts in the current folder with the selected
    // names as arguments; each file gets its own run, with an absolute path.
    return "#!/bin/sh\n"
           "# Create thumbnail(s): makes a thumbnail of each selected file.\n"
           "for f in \"$@\"; do\n"
           "    case $f in\n"
           "        /*) ;;\n"
           "        *) f=$PWD/$f ;;\n"
           "    esac\n"
           "    " + ShellQuote(exePath) + " \"$f\"\n"
           "done\n";
}

bool IsContextMenuRegistered() {
    // Non-blocking, so that a FIFO in its place cannot hang the dialog.
    int fd = ::open(ServiceMenuPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

void RegisterContextMenu() { RegisterContextMenu(ExecutablePath()); }

void RegisterContextMenu(const std::string& exePath) {
    if (IsContextMenuRegistered())
        return;
    WritePiece(ServiceMenuPath(), ServiceMenuText(exePath));
    std::string script = ContextMenuScriptText(exePath);
    for (const std::string& path : ContextMenuScriptPaths())
        WritePiece(path, script);
}

void UnregisterContextMenu() {
    // Every piece goes, even when the service menu is already missing, so
    // that scripts left from a partly written entry can still be removed.
    ::unlink(ServiceMenuPath().c_str());
    for (const std::string& path : ContextMenuScriptPaths())
        ::unlink(path.c_str());
}
