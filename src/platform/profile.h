// INI ("profile") files with the semantics of the Windows profile functions:
// blanks around names and values trimmed, one pair of surrounding quotes
// stripped from a value, section and key names matched ignoring ASCII case,
// lines starting with ";" are comments, the first of duplicate keys wins.
// Every write replaces the file atomically (temporary file, then rename).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class TIniFile {
public:
    explicit TIniFile(std::string path) : path_(std::move(path)) { }
    const std::string& FileName() const { return path_; }

    // At most 2047 characters; a missing file, section or key gives def.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Decimal with optional sign, or hex with "$", "0x" or "0X"; anything
    // else (and values outside 32 bits) gives def.
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    // Raise EIniFileException "Unable to write to %s" (the file's path) on failure.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    void WriteBool(const std::string& section, const std::string& key, bool value);
    // Several keys in one replacement of the file, in the order given (the
    // same content as writing them one by one): a reader sees all of them or
    // none, and a failure changes nothing.
    void WriteStrings(const std::string& section, const std::vector<std::pair<std::string, std::string>>& entries);

private:
    // The file's lines, read once for all reads; every write reads the file
    // afresh and updates this copy.
    const std::vector<std::string>& Lines() const;
    std::string path_;
    mutable std::shared_ptr<std::vector<std::string>> lines_;
};

// Integer conversion used by ReadInteger; false when s is not a number.
bool ParseProfileInteger(const std::string& s, int& out);
