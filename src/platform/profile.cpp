/*
 * Reads and writes INI-style profile files of sections, key=value lines and ';' comments. Reads
 * scan a copy of the file's lines cached on first use; ReadInteger and ReadBool build on
 * ReadString and ParseProfileInteger. Each write reads the file again from disk, applies SetEntry
 * for every pair, keeps the file's line ends, and replaces the link target atomically through
 * TAtomicFileStream. The cache then holds the written lines; on a failed write it is dropped and
 * EIniFileException is raised.
 */
#include "platform/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/exceptions.h"
#include "base/streams.h"

namespace {
// Longer values are cut to this many characters by ReadString, after their quotes are removed.
constexpr size_t kMaxValue = 2047;

// Trailing '\r' is trimmed as well, but leading '\r' is not.
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// ASCII letters only are folded; strings of different lengths never match.
bool EqualsIgnoreCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct TLines {
    std::vector<std::string> lines;  // without line ends
    bool crlf = false;
    bool exists = false;
};

// A missing file gives no lines and exists false. crlf is set if any line ended in '\r'. A final
// '\n' adds no empty line: "a\r\nb\n" gives ["a", "b"] with crlf true.
TLines ReadLines(const std::string& path)
{
    TLines out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    out.exists = true;
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            out.crlf = true;
        }
        out.lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Section name of a line "[name]", or false.
bool SectionName(const std::string& raw, std::string& name)
{
    // A '[' line without ']' still counts as a section: "[ Main " names "Main".
    std::string t = Trim(raw);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// Key of a line "key=value" (trimmed), or false for comments and others.
bool KeyOf(const std::string& raw, std::string& key, std::string* value)
{
    std::string t = Trim(raw);
    // '[' lines are excluded so that section lines are never taken for keys; the value is
    // everything after the first '=', so "a = b=c" gives key "a", value "b=c".
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(t.substr(0, eq));
    if (value) *value = Trim(t.substr(eq + 1));
    return true;
}
}  // namespace

const std::vector<std::string>& TIniFile::Lines() const
{
    // Only the first call reads the file; later calls reuse these lines until a write replaces or
    // drops them.
    if (!lines_) lines_ = std::make_shared<std::vector<std::string>>(ReadLines(path_).lines);
    return *lines_;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const
{
    // inSection is set again at every section line, so a section name that appears twice is
    // searched in both parts; the first matching key in file order wins.
    bool inSection = false;
    for (const std::string& raw : Lines()) {
        std::string name;
        if (SectionName(raw, name)) {
            inSection = EqualsIgnoreCase(name, section);
            continue;
        }
        if (!inSection) continue;
        std::string k, v;
        if (!KeyOf(raw, k, &v) || !EqualsIgnoreCase(k, key)) continue;
        // Only a matching pair is removed: 'x' gives x, but "x' stays as it is.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        if (v.size() > kMaxValue) v.resize(kMaxValue);
        return v;
    }
    return def;
}

// Accepts an optional sign and a "$" or "0x" hexadecimal prefix, with no spaces; a sign or prefix
// without digits ("-", "0x") fails. Any value above 32 bits fails as soon as it is reached.
bool ParseProfileInteger(const std::string& s, int& out)
{
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    bool hex = false;
    if (i < s.size() && s[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= s.size()) return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + uint64_t(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    int64_t r;
    if (hex) {
        // "$FFFFFFFF" becomes -1, and "-$FFFFFFFF" becomes 1.
        r = int64_t(int32_t(uint32_t(v)));  // hexadecimal wraps to 32 bits
    } else {
        // Decimal keeps the int range: "-2147483648" passes and "2147483648" fails.
        if (v > (neg ? 2147483648ull : 2147483647ull)) return false;
        r = int64_t(v);
    }
    out = int(neg ? -r : r);
    return true;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const
{
    std::string s = ReadString(section, key, "");
    // A missing key, an empty value and an unparseable value all give def.
    if (s.empty()) return def;
    int v;
    return ParseProfileInteger(s, v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const
{
    // Any nonzero integer is true; a value such as "yes" is no integer and yields def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

namespace {
// Sets key=value in the section of the file's lines: in place where the key
// stands, else after the section's last line that is not blank, else in a
// new section at the end.
void SetEntry(std::vector<std::string>& lines, const std::string& section, const std::string& key,
              const std::string& value)
{
    std::string entry = key + "=" + value;
    bool inSection = false, sectionFound = false;
    size_t insertAt = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (SectionName(lines[i], name)) {
            // Only the first section of the name is edited: the scan stops at the next section
            // line after it.
            if (inSection) break;  // end of our section
            inSection = EqualsIgnoreCase(name, section);
            if (inSection && !sectionFound) {
                sectionFound = true;
                insertAt = i + 1;
            } else {
                inSection = false;
            }
            continue;
        }
        if (!inSection) continue;
        std::string k;
        if (KeyOf(lines[i], k, nullptr) && EqualsIgnoreCase(k, key)) {
            lines[i] = entry;
            return;
        }
        // The insert point follows the last non-blank line, so for "[A]", "x=1", "", "[B]" a new
        // key goes in before the blank line. Comment lines count as non-blank.
        if (!Trim(lines[i]).empty()) insertAt = i + 1;
    }
    if (sectionFound) {
        lines.insert(lines.begin() + ptrdiff_t(insertAt), entry);
    } else {
        // The new section is appended under the name as given, with no blank line before it.
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
    }
}
// The file a write of path really replaces: a symbolic link is followed to
// its target (which may not exist yet), so that the link stays a link.
// False for a loop of links.
bool ResolveLinks(const std::string& path, std::string& out)
{
    std::string p = path;
    // Follows at most 40 links; a relative target is taken from the link's own folder.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;
        }
        // A buffer one byte longer than the reported size lets a result that fills it be caught as
        // cut short, which fails. A reported size of 0 gets 4095 bytes.
        std::string target(size_t(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
        ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n <= 0 || size_t(n) >= target.size()) return false;
        target.resize(size_t(n));
        if (target[0] != '/') {
            size_t slash = p.rfind('/');
            if (slash != std::string::npos) target = p.substr(0, slash + 1) + target;
        }
        p = target;
    }
    return false;
}

// An existing file the user may not write is not replaced: the atomic
// replace would otherwise succeed, since it needs only the folder's write
// permission. A file without any write permission counts as read-only even
// for a user whom the system lets write everything.
bool MayReplace(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return true;  // a new file
    // Folders, devices and other non-regular files are never replaced.
    if (!S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}
}  // namespace

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    WriteStrings(section, {{key, value}});
}

void TIniFile::WriteStrings(const std::string& section, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Reads the file anew rather than the cache, so lines changed on disk since the last read are
    // kept. A missing file ends up holding only the new section.
    TLines f = ReadLines(path_);
    for (const auto& [key, value] : entries) SetEntry(f.lines, section, key, value);
    std::string text;
    const char* eol = f.crlf ? "\r\n" : "\n";
    // Every line ends with the chosen line end, the last one included.
    for (const std::string& l : f.lines) text += l + eol;
    try {
        std::string target;
        // Thrown inside the try so that it too becomes EIniFileException; the message names path_,
        // not the link's target.
        if (!ResolveLinks(path_, target) || !MayReplace(target)) throw EFCreateError(path_);
        TAtomicFileStream out(target, true);
        out.WriteBuffer(text.data(), text.size());
        out.Commit();
    } catch (const Exception&) {
        // Dropping the cache makes the next read take the file as it is on disk.
        lines_.reset();
        throw EIniFileException(Format("Unable to write to %s", path_.c_str()));
    }
    lines_ = std::make_shared<std::vector<std::string>>(std::move(f.lines));
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value)
{
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value)
{
    // "1" and "0" read back through ReadBool as true and false.
    WriteString(section, key, value ? "1" : "0");
}
