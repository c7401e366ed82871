// The settings file: profile parsing and atomic writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/exceptions.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

TEST(Profile, ReadingFollowsTheProfileRules)
{
    TempDir tmp;
    std::string path = tmp / "m.ini";
    // The file uses CRLF line endings, has the wanted key in another section too, pads the section
    // name and a key with spaces, and repeats a key with different capitals.
    WriteFileText(path,
                  "; comment\r\n[other]\r\nWide=1\r\n[ options ]\r\n  wide = 0x20 \r\nWIDE=99\r\nIdentity=\r\n"
                  "Folder=\" /a b/ \"\r\nq='x'\r\nhex=$ff\r\nneg=-12\r\nbig=4294967296\r\nbad=12a\r\n;Sizing=2\r\n");
    TIniFile ini(path);
    // Section and key names match without regard to case or surrounding spaces, and of "wide" and
    // "WIDE" the first one wins; the Wide=1 under [other] is not used.
    EXPECT_EQ(ini.ReadInteger("Options", "Wide", 180), 32);  // first duplicate wins
    // An empty value is returned as "", not replaced by the default.
    EXPECT_EQ(ini.ReadString("OPTIONS", "Identity", "_th"), "");
    // Enclosing double or single quotes are removed and the spaces inside them kept.
    EXPECT_EQ(ini.ReadString("Options", "Folder", ""), " /a b/ ");
    EXPECT_EQ(ini.ReadString("Options", "q", ""), "x");
    EXPECT_EQ(ini.ReadInteger("Options", "hex", 0), 255);
    EXPECT_EQ(ini.ReadInteger("Options", "neg", 0), -12);
    // 4294967296 does not fit an int and "12a" has trailing text, so both give the default.
    EXPECT_EQ(ini.ReadInteger("Options", "big", 7), 7);
    EXPECT_EQ(ini.ReadInteger("Options", "bad", 7), 7);
    // A key behind ';' is a comment and does not exist.
    EXPECT_EQ(ini.ReadInteger("Options", "Sizing", 0), 0);
    EXPECT_EQ(ini.ReadInteger("Nothing", "Wide", 5), 5);
    EXPECT_EQ(TIniFile(tmp / "missing.ini").ReadString("Options", "Identity", "_th"), "_th");

    WriteFileText(path, "[Options]\nIdentity=" + std::string(3000, 'a') + "\n");
    // A 3000-character value is read back as its first 2047 characters.
    EXPECT_EQ(TIniFile(path).ReadString("Options", "Identity", "").size(), 2047u);
}

TEST(Profile, WritingReplacesInPlaceAndKeepsTheRest)
{
    TempDir tmp;
    std::string path = tmp / "m.ini";
    // The file does not exist yet; writing creates it with LF line endings and the keys in the
    // order they were written, and true is stored as 1.
    TIniFile ini(path);
    ini.WriteString("Options", "Identity", "_th");
    ini.WriteInteger("Options", "Wide", -5);
    ini.WriteBool("Options", "Sharpen", true);
    EXPECT_EQ(ReadFileText(path), "[Options]\nIdentity=_th\nWide=-5\nSharpen=1\n");

    WriteFileText(path, "[Options]\nwide=1\n\n[Other]\nKeep=me\n");
    ini.WriteInteger("Options", "Wide", 7);
    ini.WriteString("Options", "Folder", "/x/");
    // The existing "wide" is replaced in place under the spelling that was written, and the new
    // key is appended after the section's last key, before the blank line.
    EXPECT_EQ(ReadFileText(path), "[Options]\nWide=7\nFolder=/x/\n\n[Other]\nKeep=me\n");

    // Several keys in one replacement give what writing them one by one
    // gives: comments, other sections and the key order stay.
    const std::string start = "; made by hand\n[other]\nA=1\n[OPTIONS]\nTYPE=2\n; note\nwide=3\n\n[Z]\nB=2\n";
    std::vector<std::pair<std::string, std::string>> keys = {{"Wide", "180"}, {"Identity", "_t"}, {"TYPE", "1"}};
    WriteFileText(path, start);
    for (const auto& [k, v] : keys) ini.WriteString("Options", k, v);
    std::string oneByOne = ReadFileText(path);
    WriteFileText(path, start);
    ini.WriteStrings("Options", keys);
    EXPECT_EQ(ReadFileText(path), oneByOne);
    // The [OPTIONS] header keeps its case, TYPE and wide are replaced where they stand (wide still
    // after "; note"), and Identity is added after the last key.
    EXPECT_EQ(oneByOne, "; made by hand\n[other]\nA=1\n[OPTIONS]\nTYPE=1\n; note\nWide=180\nIdentity=_t\n\n[Z]\nB=2\n");
}

TEST(Profile, FailedWriteRaisesAndLeavesTheFile)
{
    if (geteuid() == 0) {
        // Root ignores folder permissions; a missing folder fails for everyone.
    }
    TempDir tmp;
    // The folder is never created, so the write must fail with a message naming the settings path.
    std::string path = tmp / "missing-folder/m.ini";
    TIniFile ini(path);
    try {
        ini.WriteInteger("Options", "Wide", 1);
        FAIL();
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
}

// A file without write permission in a writable folder is a write failure
// like any other (the replace by rename would otherwise go through), and it
// stays as it was.
TEST(Profile, ReadOnlyFileIsNotReplaced)
{
    // Modes 0444, 0555 and 0400 all refuse writing to the file while its folder stays writable.
    for (mode_t mode : {0444, 0555, 0400}) {
        SCOPED_TRACE(mode);
        TempDir tmp;
        std::string path = tmp / "m.ini";
        WriteFileText(path, "[Options]\nWide=5\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        TIniFile ini(path);
        try {
            ini.WriteStrings("Options", {{"Wide", "1"}, {"TYPE", "3"}});
            FAIL() << "no exception";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
        }
        ::chmod(path.c_str(), 0644);
        EXPECT_EQ(ReadFileText(path), "[Options]\nWide=5\n");
        // ls -A also lists names starting with a dot, so any leftover temporary file would show up
        // beside m.ini.
        EXPECT_EQ(Shell("ls -A '" + tmp.Path() + "'").out, "m.ini\n");
    }
}

// A settings file that is a symbolic link (relative, absolute, a chain, or
// dangling) is written through: the final target is replaced, and every
// link stays a link.
TEST(Profile, SymbolicLinksAreWrittenThrough)
{
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
    WriteFileText(tmp / "real/target.ini", "[Options]\nWide=5\n");
    ASSERT_EQ(::symlink("real/target.ini", (tmp / "relative.ini").c_str()), 0);
    // The chain is an absolute link to the relative link, which in turn points at real/target.ini.
    ASSERT_EQ(::symlink((tmp / "relative.ini").c_str(), (tmp / "chain.ini").c_str()), 0);
    for (const char* link : {"relative.ini", "chain.ini"}) {
        SCOPED_TRACE(link);
        TIniFile ini(tmp / link);
        ini.WriteInteger("Options", "Wide", 7);
        EXPECT_EQ(ReadFileText(tmp / "real/target.ini"), "[Options]\nWide=7\n");
        EXPECT_EQ(TIniFile(tmp / link).ReadInteger("Options", "Wide", 0), 7);
        struct stat st { };
        ASSERT_EQ(::lstat((tmp / link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // Puts Wide back to 5, so the next link and the final check start from the same contents.
        ini.WriteInteger("Options", "Wide", 5);
    }
    // Dangling: the target is created.
    ASSERT_EQ(::symlink((tmp / "real/new.ini").c_str(), (tmp / "dangling.ini").c_str()), 0);
    TIniFile(tmp / "dangling.ini").WriteString("Options", "Identity", "x");
    EXPECT_EQ(ReadFileText(tmp / "real/new.ini"), "[Options]\nIdentity=x\n");
    // A link to a read-only file fails as the file itself would; a loop of
    // links fails too. Both name the settings file.
    ASSERT_EQ(::chmod((tmp / "real/target.ini").c_str(), 0444), 0);
    ASSERT_EQ(::symlink("loop-b.ini", (tmp / "loop-a.ini").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.ini", (tmp / "loop-b.ini").c_str()), 0);
    for (const char* link : {"relative.ini", "loop-a.ini"}) {
        SCOPED_TRACE(link);
        try {
            TIniFile(tmp / link).WriteInteger("Options", "Wide", 9);
            FAIL() << "no exception";
        } catch (const EIniFileException& e) {
            // The message names the path as given, not the link's target.
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + (tmp / link));
        }
    }
    // Neither failure touched the target, which still holds the 5 written back earlier.
    EXPECT_EQ(ReadFileText(tmp / "real/target.ini"), "[Options]\nWide=5\n");
}

TEST(Profile, IntegerParsing)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Hexadecimal is accepted with 0x, 0X or $, and a sign may come before $; $FFFFFFFF is taken
    // as 32 bits and gives -1, while decimal 2147483648 is out of range and fails.
    for (const Case& c : std::vector<Case> {{"0x20", true, 32},
                                            {"0X1f", true, 31},
                                            {"$10", true, 16},
                                            {"-$10", true, -16},
                                            {"+7", true, 7},
                                            {"2147483647", true, 2147483647},
                                            {"2147483648", false, 0},
                                            {"-2147483648", true, INT32_MIN},
                                            {"$FFFFFFFF", true, -1},
                                            {"abc", false, 0},
                                            {"", false, 0},
                                            {"0x", false, 0},
                                            {"1 2", false, 0},
                                            {"no", false, 0}}) {
        int v = 0;
        EXPECT_EQ(ParseProfileInteger(c.text, v), c.ok) << c.text;
        // The value is checked only when parsing succeeds.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Platform, PathsAndCaption)
{
    EXPECT_EQ(ChangeFileExt("/opt/x/Miniaro.exe", ".ini"), "/opt/x/Miniaro.ini");
    // A dot in a folder name is not an extension, so ".ini" is appended to the last component.
    EXPECT_EQ(ChangeFileExt("/opt/x.d/miniaro", ".ini"), "/opt/x.d/miniaro.ini");
    EXPECT_EQ(SettingsFilePath(), SettingsFilePathFor(ExecutablePath()));
}
