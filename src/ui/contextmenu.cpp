#include "ui/contextmenu.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// Text for an XML element's content.
std::string XmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// The parts of a Thunar actions file that merging needs: where the root's
// closing tag starts and the byte ranges of the root's <action> children.
struct TActionsFile {
    size_t Close = 0;
    std::vector<std::pair<size_t, size_t>> Actions;
};

// A small well-formedness check: tags balanced and properly nested under one
// root <actions>, comments, processing instructions, CDATA and a doctype
// skipped, only blanks outside the root. False for anything else.
bool ParseActionsFile(const std::string& text, TActionsFile& file)
{
    std::vector<std::string> open;
    bool rootSeen = false, rootClosed = false;
    size_t actionStart = 0, pos = 0;
    auto blank = [&](size_t from, size_t to) { return text.find_first_not_of(" \t\r\n", from) >= to; };
    while (true) {
        const size_t lt = text.find('<', pos);
        const size_t textEnd = lt == std::string::npos ? text.size() : lt;
        if (open.empty() && !blank(pos, textEnd)) return false;
        if (lt == std::string::npos) break;
        auto skipTo = [&](const char* end) {
            const size_t e = text.find(end, lt);
            return e == std::string::npos ? e : e + std::strlen(end);
        };
        size_t next;
        if (text.compare(lt, 4, "<!--") == 0) {
            next = skipTo("-->");
        } else if (text.compare(lt, 2, "<?") == 0) {
            next = skipTo("?>");
        } else if (text.compare(lt, 9, "<![CDATA[") == 0) {
            if (open.empty()) return false;
            next = skipTo("]]>");
        } else if (text.compare(lt, 2, "<!") == 0) {
            if (rootSeen) return false;
            next = skipTo(">");
        } else {
            // A start, end or empty-element tag; quoted attribute values
            // may hold '>'.
            size_t gt = lt + 1;
            char quote = 0;
            for (; gt < text.size(); ++gt) {
                if (quote) {
                    if (text[gt] == quote) quote = 0;
                } else if (text[gt] == '"' || text[gt] == '\'') {
                    quote = text[gt];
                } else if (text[gt] == '>') {
                    break;
                }
            }
            if (gt >= text.size()) return false;
            const bool end = text[lt + 1] == '/';
            const bool empty = !end && text[gt - 1] == '/';
            const size_t nameStart = lt + (end ? 2 : 1);
            const size_t nameEnd = std::min(text.find_first_of(" \t\r\n/>", nameStart), gt);
            const std::string name = text.substr(nameStart, nameEnd - nameStart);
            if (name.empty()) return false;
            next = gt + 1;
            if (end) {
                if (open.empty() || open.back() != name || !blank(nameEnd, gt)) return false;
                open.pop_back();
                if (open.empty()) {
                    rootClosed = true;
                    file.Close = lt;
                } else if (open.size() == 1 && name == "action") {
                    file.Actions.emplace_back(actionStart, next);
                }
            } else {
                if (open.empty()) {
                    if (rootSeen || name != "actions" || empty) return false;
                    rootSeen = true;
                }
                if (open.size() == 1 && name == "action") {
                    actionStart = lt;
                    if (empty) file.Actions.emplace_back(lt, next);
                }
                if (!empty) open.push_back(name);
            }
        }
        if (next == std::string::npos) return false;
        pos = next;
    }
    return rootSeen && rootClosed && open.empty();
}

// Whether an action's text is ours.
bool IsOurAction(const std::string& action)
{
    return action.find(std::string("<unique-id>") + kThunarActionId + "</unique-id>") != std::string::npos;
}

// The text with our actions cut out (each with the line feed after it), and
// where the root's closing tag then starts; false when not well formed.
bool WithoutOurActions(const std::string& text, std::string& out, size_t& close)
{
    TActionsFile file;
    if (!ParseActionsFile(text, file)) return false;
    out.clear();
    size_t pos = 0;
    for (const auto& [start, end] : file.Actions) {
        if (!IsOurAction(text.substr(start, end - start))) continue;
        out.append(text, pos, start - pos);
        pos = end < text.size() && text[end] == '\n' ? end + 1 : end;
    }
    close = out.size() + (file.Close - pos);
    out.append(text, pos, std::string::npos);
    return true;
}

// Reads a whole regular file of reasonable size; false (errno set) when it
// cannot be read, with errno ENOENT when it does not exist.
bool ReadSmallFile(const std::string& path, std::string& text)
{
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st { };
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_size > (16 << 20))) {
        ok = false;
        errno = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    }
    char buffer[4096];
    ssize_t n = 0;
    while (ok && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            ok = false;
        else
            text.append(buffer, static_cast<size_t>(n));
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// Replaces the file at path by text through a temporary file in the same
// folder; the mode of the file it replaces, else 0644. 0 or an errno.
int ReplaceFile(const std::string& path, const std::string& text)
{
    struct stat st { };
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string tmpl = path + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return errno;
    int err = 0;
    if (::fchmod(fd, mode) != 0 || !WriteAll(fd, text)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmpl.c_str());
    return err;
}

// Everything one registration has put on disk, undone in reverse order
// unless the registration completes: registering is all or nothing.
class TRegistration {
public:
    ~TRegistration()
    {
        if (done_) return;
        for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) ReplaceFile(it->first, it->second);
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

    // Adds our action to Thunar's actions file, keeping the user's own.
    void MergeThunarAction(const std::string& path, const std::string& action)
    {
        std::string text, merged;
        const bool existed = ReadSmallFile(path, text);
        if (!existed && errno != ENOENT) Fail(path, errno);
        if (!AddThunarAction(text, action, merged))
            throw ERegistryException(Format(kFailedToSetData, "") + "\n" + path +
                                     ": not a well-formed list of Thunar actions; it is left as it is");
        if (const int err = ReplaceFile(path, merged); err != 0) Fail(path, err);
        if (existed)
            restores_.emplace_back(path, text);
        else
            files_.push_back(path);
    }

    // The entry's pieces are unnamed values of one entry: the name in the
    // message is empty. The path and the system's reason follow.
    [[noreturn]] static void Fail(const std::string& path, int err)
    {
        throw ERegistryException(Format(kFailedToSetData, "") + "\n" + path + ": " + std::strerror(err));
    }

private:
    std::vector<std::string> files_, folders_;
    std::vector<std::pair<std::string, std::string>> restores_;  // path, original text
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

std::string ProgramGoneCommands(const std::string& exePath)
{
    const std::string message = "Miniaro is no longer installed (" + exePath + " is gone). Its \"" + kContextMenuText +
        "\" entries have been removed.";
    std::string pieces = ShellQuote(ServiceMenuPath());
    for (const std::string& script : ContextMenuScriptPaths()) pieces += " " + ShellQuote(script);
    // Thunar's file is written one element per line (by Thunar and by us):
    // the <action> block holding our id is dropped, everything else kept.
    const std::string awk = std::string("/^[[:space:]]*<action>[[:space:]]*$/ { b = $0 \"\\n\"; k = 1; next } "
                                        "k { b = b $0 \"\\n\"; if ($0 ~ /<\\/action>/) { k = 0; "
                                        "if (index(b, \"<unique-id>") +
        kThunarActionId +
        "</unique-id>\") == 0) printf \"%s\", b }; next } "
        "{ print } END { if (k) printf \"%s\", b }";
    return "m=" + ShellQuote(message) +
        "; if command -v notify-send >/dev/null 2>&1; then notify-send Miniaro \"$m\"; "
        "elif command -v zenity >/dev/null 2>&1; then zenity --info --title=Miniaro --text=\"$m\"; "
        "elif command -v kdialog >/dev/null 2>&1; then kdialog --title Miniaro --msgbox \"$m\"; "
        "else printf '%s\\n' \"$m\" >&2; fi; rm -f -- " +
        pieces + "; u=" + ShellQuote(ThunarActionsPath()) + "; if [ -f \"$u\" ] && grep -q " +
        ShellQuote(kThunarActionId) + " \"$u\"; then awk " + ShellQuote(awk) +
        " \"$u\" >\"$u.miniaro\" && mv -f \"$u.miniaro\" \"$u\"; fi";
}

std::string ProgramCheckedCommand(const std::string& exePath, const std::string& run)
{
    return "p=" + ShellQuote(exePath) + "; if [ -x \"$p\" ]; then " + run + "; else " + ProgramGoneCommands(exePath) +
        "; fi";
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
        "\nIcon=miniaro\nExec=/bin/sh -c " + DesktopExecArgument(ProgramCheckedCommand(exePath, "exec \"$p\" \"$1\"")) +
        " sh %f\n";
}

std::string ContextMenuScriptText(const std::string& exePath)
{
    // The file managers run scripts in the current folder with the selected
    // names as arguments; each file gets its own run, with an absolute path.
    return "#!/bin/sh\n"
           "# Create thumbnail(s): makes a thumbnail of each selected file.\n"
           "p=" +
        ShellQuote(exePath) +
        "\n"
        "if [ ! -x \"$p\" ]; then\n    " +
        ProgramGoneCommands(exePath) +
        "\n    exit 0\n"
        "fi\n"
        "for f in \"$@\"; do\n"
        "    case $f in\n"
        "        /*) ;;\n"
        "        *) f=$PWD/$f ;;\n"
        "    esac\n"
        "    \"$p\" \"$f\"\n"
        "done\n";
}

std::string ThunarActionsPath()
{
    return Join(XdgConfigHome(), "Thunar/uca.xml");
}

std::string ThunarActionText(const std::string& exePath)
{
    // Thunar puts each selected path for %F, quoted for the shell, and
    // splits the command line by the shell's rules.
    const std::string command =
        "/bin/sh -c " + ShellQuote(ProgramCheckedCommand(exePath, "for f do \"$p\" \"$f\"; done")) + " sh %F";
    return std::string("<action>\n"
                       "\t<icon>miniaro</icon>\n"
                       "\t<name>") +
        kContextMenuText +
        "</name>\n"
        "\t<submenu></submenu>\n"
        "\t<unique-id>" +
        kThunarActionId +
        "</unique-id>\n"
        "\t<command>" +
        XmlEscape(command) +
        "</command>\n"
        "\t<description>Makes a thumbnail of each selected file with Miniaro</description>\n"
        "\t<range></range>\n"
        "\t<patterns>*</patterns>\n"
        "\t<audio-files/>\n"
        "\t<image-files/>\n"
        "\t<other-files/>\n"
        "\t<text-files/>\n"
        "\t<video-files/>\n"
        "</action>\n";
}

bool AddThunarAction(const std::string& text, const std::string& action, std::string& out)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + action + "</actions>\n";
        return true;
    }
    std::string rest;
    size_t close = 0;
    if (!WithoutOurActions(text, rest, close)) return false;
    // On a line of its own, before the root's closing tag.
    const std::string before = close > 0 && rest[close - 1] != '\n' ? "\n" : "";
    out = rest.substr(0, close) + before + action + rest.substr(close);
    return true;
}

bool RemoveThunarAction(const std::string& text, std::string& out)
{
    std::string rest;
    size_t close = 0;
    if (!WithoutOurActions(text, rest, close)) return false;
    out = rest;
    return true;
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
    const std::string thunar = ThunarActionsPath();
    const bool withThunar = IsFolder(ParentOf(thunar)) || IsProgramOnPath("thunar");
    if (withThunar) registration.MakeFolder(ParentOf(thunar));
    const std::string serviceMenu = ServiceMenuPath();
    registration.MakeFolder(ParentOf(serviceMenu));
    const std::string script = ContextMenuScriptText(exePath);
    for (const std::string& path : wanted) registration.WritePiece(path, script);
    if (withThunar) registration.MergeThunarAction(thunar, ThunarActionText(exePath));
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
    // Of Thunar's actions only ours; a file that does not parse stays as it is.
    const std::string thunar = ThunarActionsPath();
    std::string text, rest;
    if (ReadSmallFile(thunar, text) && RemoveThunarAction(text, rest) && rest != text) {
        // A file that held nothing but our action was ours alone.
        std::string none;
        AddThunarAction("", "", none);
        if (rest == none)
            ::unlink(thunar.c_str());
        else
            ReplaceFile(thunar, rest);
    }
    // The folders registering created, deepest first; rmdir removes only
    // empty ones, so whatever the user has put there since stays.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        if (!it->empty() && (*it)[0] == '/') ::rmdir(it->c_str());
}
