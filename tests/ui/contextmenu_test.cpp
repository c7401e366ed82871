// The file-manager entry: where its pieces go, what they contain, and that
// the commands a file manager builds from them start the right program on
// the right file, whatever characters the paths hold.
#include "ui/contextmenu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "testsupport.h"

using namespace testing_support;

namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void Set(const char* name, const std::optional<std::string>& value)
    {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A private XDG_DATA_HOME and XDG_CONFIG_HOME for each test.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.Set("XDG_DATA_HOME", tmp_ / "data");
        env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
        // The three file managers count as installed: programs of their
        // names are on PATH.
        for (const char* name : {"nautilus", "nemo", "caja"}) FakeProgram(name);
        const char* path = std::getenv("PATH");
        env_.Set("PATH", bin_.Path() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    void FakeProgram(const std::string& name)
    {
        WriteFileText(bin_ / name, "#!/bin/sh\nexit 0\n");
        ::chmod((bin_ / name).c_str(), 0755);
    }
    // Every file and folder below tmp_, sorted, as paths relative to it.
    std::string Tree() const { return Shell("cd '" + tmp_.Path() + "' && find . -mindepth 1 | sort").out; }
    std::string ServiceMenu() const { return tmp_ / "data/kio/servicemenus/rurozu.desktop"; }
    std::vector<std::string> Scripts() const
    {
        return {tmp_ / "data/nautilus/scripts/Create thumbnail(s)", tmp_ / "data/nemo/scripts/Create thumbnail(s)",
                tmp_ / "config/caja/scripts/Create thumbnail(s)"};
    }
    TempDir tmp_, bin_;
    EnvGuard env_;
};

bool IsExecutableFile(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// --- A reader of Desktop Entry files, written from that format's rules ----

// Undoes the escapes of a string value (\s \n \t \r \\).
std::string UnescapeValue(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            switch (n) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += n;
                break;
            }
        } else {
            out += v[i];
        }
    }
    return out;
}

// group -> key -> raw value
std::map<std::string, std::map<std::string, std::string>> ParseKeyFile(const std::string& text)
{
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::istringstream in(text);
    std::string line, group;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            EXPECT_EQ(line.back(), ']') << line;
            group = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        EXPECT_FALSE(group.empty()) << "key before any group: " << line;
        EXPECT_EQ(groups[group].count(line.substr(0, eq)), 0u) << "duplicate key " << line;
        groups[group][line.substr(0, eq)] = line.substr(eq + 1);
    }
    return groups;
}

// Splits an Exec value into arguments and expands %f and %%, as a file
// manager does for one selected file. Fails the test on anything the
// format forbids (unbalanced quotes, reserved characters outside quotes,
// an unknown escape inside quotes).
std::vector<std::string> ExpandExec(const std::string& value, const std::string& file)
{
    const std::string exec = UnescapeValue(value);
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> args;
    std::string current;
    bool inArg = false, quoted = false, wasQuoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\') {
                EXPECT_LT(i + 1, exec.size());
                char n = exec[++i];
                EXPECT_NE(std::string("\"`$\\").find(n), std::string::npos) << "bad escape \\" << n;
                current += n;
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == ' ') {
            if (inArg) args.push_back(current);
            current.clear();
            inArg = wasQuoted = false;
        } else if (c == '"') {
            EXPECT_FALSE(inArg) << "quote inside an argument";
            quoted = inArg = wasQuoted = true;
        } else {
            EXPECT_EQ(reserved.find(c), std::string::npos) << "unquoted reserved character '" << c << "'";
            EXPECT_FALSE(wasQuoted) << "text after a closing quote";
            current += c;
            inArg = true;
        }
    }
    EXPECT_FALSE(quoted) << "unbalanced quotes in " << exec;
    if (inArg) args.push_back(current);
    // Field codes.
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == "%f") {
            out.push_back(file);
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == '%') {
                EXPECT_LT(i + 1, a.size());
                EXPECT_EQ(a[i + 1], '%') << "field code inside an argument: " << a;
                ++i;
            }
            expanded += a[i];
        }
        out.push_back(expanded);
    }
    return out;
}

// Paths that need every quoting rule.
const std::vector<std::string> kAwkwardNames = {
    "plain",
    "with blanks  two",
    "double \"quoted\"",
    "single 'quoted'",
    "dollar $HOME and ${x}",
    "back\\slash\\\\",
    "back`tick`",
    "percent %f %% %",
    "gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac",
    "tab\tand*star?#;&|<>~()",
    "-leading dash",
};

// A stand-in program that records its arguments, one per line, in a file.
std::string MakeRecorder(const std::string& dir, const std::string& outFile)
{
    std::string path = dir + "/rec ord";
    WriteFileText(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + ShellQuote(outFile) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string RecordedArgs(int count, const std::vector<std::string>& args)
{
    std::string text = std::to_string(count) + "\n";
    for (const auto& a : args) text += a + "\n";
    return text;
}

}  // namespace

TEST_F(EntryTest, PiecesFollowTheXdgFoldersAndTheirDefaults)
{
    struct Case {
        std::optional<std::string> data, config;
        std::string expectData, expectConfig;
    };
    const std::string home = tmp_ / "home";
    env_.Set("HOME", home);
    const std::vector<Case> cases = {
        {"/x/data", "/x/config", "/x/data", "/x/config"},
        {"/x/data/", "/x/config/", "/x/data/", "/x/config/"},
        {std::nullopt, std::nullopt, home + "/.local/share", home + "/.config"},
        {"", "", home + "/.local/share", home + "/.config"},
        {"relative/data", "relative", home + "/.local/share", home + "/.config"},
    };
    for (const Case& c : cases) {
        env_.Set("XDG_DATA_HOME", c.data);
        env_.Set("XDG_CONFIG_HOME", c.config);
        auto join = [](const std::string& d, const std::string& rest) {
            return (d.back() == '/' ? d : d + "/") + rest;
        };
        EXPECT_EQ(ServiceMenuPath(), join(c.expectData, "kio/servicemenus/rurozu.desktop"));
        EXPECT_EQ(ContextMenuScriptPaths(),
                  (std::vector<std::string> {join(c.expectData, "nautilus/scripts/Create thumbnail(s)"),
                                             join(c.expectData, "nemo/scripts/Create thumbnail(s)"),
                                             join(c.expectConfig, "caja/scripts/Create thumbnail(s)")}));
    }
}

TEST_F(EntryTest, RegisterWritesEveryPieceAndUnregisterRemovesThem)
{
    EXPECT_FALSE(IsContextMenuRegistered());
    UnregisterContextMenu();  // nothing there: nothing happens
    RegisterContextMenu("/opt/mini aro/miniaro");
    EXPECT_TRUE(IsContextMenuRegistered());

    ASSERT_TRUE(IsExecutableFile(ServiceMenu()));
    auto groups = ParseKeyFile(ReadFileText(ServiceMenu()));
    auto& entry = groups["Desktop Entry"];
    EXPECT_EQ(entry["Type"], "Service");
    EXPECT_EQ(entry["MimeType"], "all/allfiles;");
    EXPECT_EQ(entry["Actions"], "rurozu;");
    auto& action = groups["Desktop Action rurozu"];
    EXPECT_EQ(action["Name"], "Create thumbnail(s)");
    EXPECT_EQ(action["Icon"], "miniaro");  // the installed icon, by its theme name
    // The program through a shell that first checks it is still there.
    EXPECT_EQ(ExpandExec(action["Exec"], "/p/a b.bmp"),
              (std::vector<std::string> {"/bin/sh", "-c",
                                         ProgramCheckedCommand("/opt/mini aro/miniaro", "exec \"$p\" \"$1\""), "sh",
                                         "/p/a b.bmp"}));

    for (const std::string& script : Scripts()) {
        ASSERT_TRUE(IsExecutableFile(script)) << script;
        EXPECT_EQ(ReadFileText(script), ContextMenuScriptText("/opt/mini aro/miniaro"));
    }
    // No temporary files are left beside the pieces.
    EXPECT_EQ(Shell("find '" + tmp_.Path() + "' -type f | wc -l").out, "4\n");

    UnregisterContextMenu();
    EXPECT_FALSE(IsContextMenuRegistered());
    EXPECT_FALSE(FileExists(ServiceMenu()));
    for (const std::string& script : Scripts()) EXPECT_FALSE(FileExists(script)) << script;
    // The folders registering made are gone too.
    EXPECT_EQ(Tree(), "");
}

TEST_F(EntryTest, RegisterLeavesAnExistingEntryAlone)
{
    Shell("mkdir -p '" + tmp_.Path() + "/data/kio/servicemenus'");
    WriteFileText(ServiceMenu(), "[Desktop Entry]\nExec=/old/place %f\n");
    EXPECT_TRUE(IsContextMenuRegistered());
    RegisterContextMenu("/new/place");
    EXPECT_EQ(ReadFileText(ServiceMenu()), "[Desktop Entry]\nExec=/old/place %f\n");
    for (const std::string& script : Scripts()) EXPECT_FALSE(FileExists(script));
}

TEST_F(EntryTest, UnregisterAlsoRemovesScriptsLeftWithoutTheServiceMenu)
{
    RegisterContextMenu("/bin/true");
    ::unlink(ServiceMenu().c_str());
    EXPECT_FALSE(IsContextMenuRegistered());
    UnregisterContextMenu();
    for (const std::string& script : Scripts()) EXPECT_FALSE(FileExists(script)) << script;
}

// Registering is all or nothing: whatever stops one piece (a plain file
// where a folder should be, a folder where the service menu should be),
// what was written before is removed again, folders included, and the
// message names the path and the reason.
TEST_F(EntryTest, FailedRegistrationLeavesNothingBehind)
{
    struct Case {
        const char* what;
        std::function<void()> obstruct;
        std::string path, reason;
    };
    const std::vector<Case> cases = {
        {"data folder is a file", [&] { WriteFileText(tmp_ / "data", "not a folder"); }, tmp_ / "data",
         "Not a directory"},
        {"service menu is a folder", [&] { Shell("mkdir -p '" + ServiceMenu() + "'"); }, ServiceMenu(),
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shell("rm -rf '" + tmp_.Path() + "/data' '" + tmp_.Path() + "/config'");
        c.obstruct();
        const std::string before = Tree();
        try {
            RegisterContextMenu("/bin/true");
            ADD_FAILURE() << "no exception";
        } catch (const ERegistryException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to set data for ''\n" + c.path + ": " + c.reason);
        }
        EXPECT_FALSE(IsContextMenuRegistered());
        EXPECT_EQ(Tree(), before);
    }
}

// With permissions that the user cannot get around (not root), a read-only
// service menu folder or data folder fails the same way.
TEST_F(EntryTest, ReadOnlyFoldersFailTheRegistration)
{
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    for (const std::string& folder : {tmp_ / "data/kio/servicemenus", tmp_ / "data"}) {
        SCOPED_TRACE(folder);
        Shell("chmod -R u+w '" + tmp_.Path() + "'; rm -rf '" + tmp_.Path() + "/data' '" + tmp_.Path() + "/config'");
        Shell("mkdir -p '" + folder + "' && chmod 0555 '" + folder + "'");
        const std::string before = Tree();
        try {
            RegisterContextMenu("/bin/true");
            ADD_FAILURE() << "no exception";
        } catch (const ERegistryException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to set data for ''\n" + folder + "/", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(": Permission denied"), std::string::npos) << e.what();
        }
        EXPECT_EQ(Tree(), before);
    }
    Shell("chmod -R u+w '" + tmp_.Path() + "'");
}

// A script folder is made only for a file manager that is installed (or
// whose folder exists); folders registering made go again when the entry
// is removed and they are empty, folders the user had stay.
TEST_F(EntryTest, ScriptFoldersOnlyForInstalledFileManagers)
{
    ::unlink((bin_ / "nautilus").c_str());
    ::unlink((bin_ / "caja").c_str());
    // Only the fake programs on PATH while registering.
    auto registerWithFakesOnly = [&] {
        const std::string path = std::getenv("PATH");
        setenv("PATH", bin_.Path().c_str(), 1);
        RegisterContextMenu("/bin/true");
        setenv("PATH", path.c_str(), 1);
    };
    Shell("mkdir -p '" + tmp_.Path() + "/config/caja/scripts'");  // the user's own
    registerWithFakesOnly();
    EXPECT_FALSE(FileExists(tmp_ / "data/nautilus"));
    EXPECT_TRUE(IsExecutableFile(Scripts()[1]));
    EXPECT_TRUE(IsExecutableFile(Scripts()[2]));
    UnregisterContextMenu();
    EXPECT_EQ(Tree(), "./config\n./config/caja\n./config/caja/scripts\n");

    // A created folder the user has put something into stays.
    Shell("rm -rf '" + tmp_.Path() + "/config'");
    registerWithFakesOnly();
    WriteFileText(tmp_ / "data/nemo/scripts/mine", "x");
    UnregisterContextMenu();
    EXPECT_EQ(Tree(), "./data\n./data/nemo\n./data/nemo/scripts\n./data/nemo/scripts/mine\n");
}

// Each awkward program path, through the service menu's Exec line (read back
// with the format's rules) and through the script run by /bin/sh, reaches
// the program as one argument, followed by the clicked file as one argument.
TEST_F(EntryTest, CommandsPassAwkwardPathsThroughIntact)
{
    for (const std::string& name : kAwkwardNames) {
        SCOPED_TRACE(name);
        TempDir place;
        const std::string dir = place / name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string recorder = MakeRecorder(dir, place / "args.txt");
        const std::string file = dir + "/" + name + ".bmp";
        WriteFileText(file, "x");

        UnregisterContextMenu();
        RegisterContextMenu(recorder);

        auto groups = ParseKeyFile(ReadFileText(ServiceMenu()));
        std::vector<std::string> argv = ExpandExec(groups["Desktop Action rurozu"]["Exec"], file);
        ASSERT_EQ(argv.size(), 5u);
        EXPECT_EQ(argv.back(), file);
        EXPECT_EQ(testing_support::Run(argv).exitCode, 0);
        EXPECT_EQ(ReadFileText(place / "args.txt"), RecordedArgs(1, {file}));

        // The script: run in the file's folder with the file's name, and
        // with an absolute path, as the file managers do.
        for (const std::string& arg : {name + ".bmp", file}) {
            ::unlink((place / "args.txt").c_str());
            RunResult r = testing_support::Run(
                {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"", "sh", dir, Scripts()[0], arg});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(ReadFileText(place / "args.txt"), RecordedArgs(1, {file}));
        }
    }
    UnregisterContextMenu();
}

TEST_F(EntryTest, ScriptRunsTheProgramOncePerSelectedFile)
{
    TempDir place;
    const std::string log = place / "log";
    const std::string program = place / "prog";
    WriteFileText(program, "#!/bin/sh\necho \"$#:$1\" >> " + ShellQuote(log) + "\n");
    ::chmod(program.c_str(), 0755);
    RegisterContextMenu(program);
    RunResult r = testing_support::Run(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" a.bmp 'b c.png' /abs/d.gif", "sh", place.Path(), Scripts()[2]});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileText(log), "1:" + place.Path() + "/a.bmp\n1:" + place.Path() + "/b c.png\n1:/abs/d.gif\n");
}

// GLib's launcher reads the same Exec line independently of the code above.
TEST_F(EntryTest, GioLaunchesTheExecLine)
{
    if (!HaveProgram("gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is missing";
    TempDir place;
    const std::string dir = place / "it's a \"$dir\" \\ `x` \xc3\xa9";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string recorder = MakeRecorder(dir, place / "args.txt");
    const std::string file = place / "my photo.bmp";
    WriteFileText(file, "x");
    RegisterContextMenu(recorder);
    auto groups = ParseKeyFile(ReadFileText(ServiceMenu()));
    WriteFileText(place / "app.desktop",
                  "[Desktop Entry]\nType=Application\nName=t\nExec=" + groups["Desktop Action rurozu"]["Exec"] + "\n");
    RunResult r = testing_support::Run({"gio", "launch", place / "app.desktop", file}, {}, 30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int i = 0; i < 100 && !FileExists(place / "args.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadFileText(place / "args.txt"), RecordedArgs(1, {file}));
}

// The real program started by the entry makes the thumbnail beside the file.
TEST_F(EntryTest, EntryMakesTheThumbnail)
{
    const std::string source = TestDataDir() + "/bmpsuite/g/rgb24.bmp";
    if (!FileExists(source)) GTEST_SKIP() << "bmpsuite is missing";
    TempDir place;
    const std::string dir = place / "Mini \"aro\" 'x' $y";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string exe = CopyExecutable(MINIARO_EXE, dir);
    RegisterContextMenu(exe);
    auto groups = ParseKeyFile(ReadFileText(ServiceMenu()));

    const std::string input = place / "my holiday photo.bmp";
    const std::string thumb = place / "my holiday photo_th.bmp";
    WriteFileBytes(input, ReadFileBytes(source));

    RunResult r = testing_support::Run(ExpandExec(groups["Desktop Action rurozu"]["Exec"], input),
                                       {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(FileExists(thumb)) << r.err;

    ::unlink(thumb.c_str());
    r = testing_support::Run(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"", "sh", place.Path(), Scripts()[1], "my holiday photo.bmp"},
        {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(FileExists(thumb)) << r.err;
}

// Thunar's actions file: ours is merged among the user's own actions, which
// keep every byte, and removed again; a file that is not well formed is left
// alone and fails the registration as a whole.
TEST_F(EntryTest, ThunarActionIsMergedWithTheUsersOwn)
{
    const std::string uca = tmp_ / "config/Thunar/uca.xml";
    ASSERT_EQ(ThunarActionsPath(), uca);
    Shell("mkdir -p '" + tmp_.Path() + "/config/Thunar'");
    const std::string mine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- mine -->\n<actions>\n"
                             "<action>\n\t<icon>utilities-terminal</icon>\n\t<name>Open Terminal Here</name>\n"
                             "\t<unique-id>1-1</unique-id>\n\t<command>exo-open --working-directory %f</command>\n"
                             "\t<description>a &lt;b&gt; <![CDATA[</action>]]></description>\n\t<directories/>\n"
                             "</action>\n<action><name>Two</name><unique-id>2-2</unique-id><command>x %F</command>"
                             "<other-files/></action>\n</actions>\n";
    WriteFileText(uca, mine);
    ::chmod(uca.c_str(), 0600);
    RegisterContextMenu("/opt/mini aro/miniaro");
    const std::string merged = ReadFileText(uca);
    EXPECT_EQ(merged, mine.substr(0, mine.size() - 11) + ThunarActionText("/opt/mini aro/miniaro") + "</actions>\n");
    struct stat st { };
    ASSERT_EQ(::stat(uca.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's mode kept
    // Registered again after removal: still one action of ours.
    UnregisterContextMenu();
    EXPECT_EQ(ReadFileText(uca), mine);
    RegisterContextMenu("/opt/mini aro/miniaro");
    EXPECT_EQ(ReadFileText(uca), merged);
    UnregisterContextMenu();
    EXPECT_EQ(ReadFileText(uca), mine);

    // No file yet: one holding our action alone, removed with the entry.
    ::unlink(uca.c_str());
    RegisterContextMenu("/bin/true");
    std::string fresh;
    ASSERT_TRUE(AddThunarAction("", ThunarActionText("/bin/true"), fresh));
    EXPECT_EQ(ReadFileText(uca), fresh);
    UnregisterContextMenu();
    EXPECT_FALSE(FileExists(uca));
    EXPECT_EQ(Tree(), "./config\n./config/Thunar\n");

    for (const std::string& bad :
         {std::string("<actions><action></actions>"), std::string("<acts></acts>"),
          std::string("<actions></actions><actions></actions>"), std::string("<actions><action>"),
          std::string("not xml"), mine.substr(0, mine.size() - 3)}) {
        SCOPED_TRACE(bad);
        WriteFileText(uca, bad);
        const std::string before = Tree();
        try {
            RegisterContextMenu("/bin/true");
            ADD_FAILURE() << "no exception";
        } catch (const ERegistryException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to set data for ''\n" + uca +
                          ": not a well-formed list of Thunar actions; it is left as it is");
        }
        EXPECT_FALSE(IsContextMenuRegistered());
        EXPECT_EQ(Tree(), before);
        EXPECT_EQ(ReadFileText(uca), bad);
        UnregisterContextMenu();
        EXPECT_EQ(ReadFileText(uca), bad);
    }
}

// Thunar puts each selected path, quoted for the shell, in place of %F and
// splits the command by the shell's rules: every awkward program path and
// every selected file arrive intact, one run per file.
TEST_F(EntryTest, ThunarCommandRunsTheProgramOncePerSelectedFile)
{
    Shell("mkdir -p '" + tmp_.Path() + "/config/Thunar'");
    for (const std::string& name : kAwkwardNames) {
        SCOPED_TRACE(name);
        TempDir place;
        const std::string dir = place / name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string log = place / "log";
        const std::string program = dir + "/prog";
        WriteFileText(program, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " + ShellQuote(log) + "\n");
        ::chmod(program.c_str(), 0755);
        UnregisterContextMenu();
        RegisterContextMenu(program);
        const std::string text = ReadFileText(ThunarActionsPath());
        const size_t a = text.find("<command>") + 9, b = text.find("</command>");
        ASSERT_LT(a, b);
        std::string command = text.substr(a, b - a);
        for (const auto& [from, to] :
             {std::pair<std::string, std::string> {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
            for (size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
        const std::string one = dir + "/" + name + ".bmp", two = place / "b c.png";
        const size_t field = command.find("%F");
        ASSERT_NE(field, std::string::npos);
        command.replace(field, 2, ShellQuote(one) + " " + ShellQuote(two));
        RunResult r = testing_support::Run({"/bin/sh", "-c", command});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFileText(log), "1|" + one + "\n1|" + two + "\n");
    }
    UnregisterContextMenu();
}

// After the package is removed, each piece tells the user instead of failing
// with "not found", and removes the per-user pieces (of Thunar's actions only
// ours).
TEST_F(EntryTest, PiecesWhoseProgramIsGoneTellTheUserAndRemoveThemselves)
{
    Shell("mkdir -p '" + tmp_.Path() + "/config/Thunar'");
    const std::string uca = ThunarActionsPath();
    const std::string mine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n"
                             "\t<name>Mine</name>\n\t<unique-id>1-1</unique-id>\n</action>\n</actions>\n";
    TempDir place;
    const std::string notes = place / "notes";
    FakeProgram("notify-send");
    WriteFileText(bin_ / "notify-send", "#!/bin/sh\nprintf '%s|' \"$@\" >> " + ShellQuote(notes) + "\n");
    const std::string exe = place / "it's gone $x";
    const std::string message = "Miniaro|Miniaro is no longer installed (" + exe +
        " is gone). Its \"Create thumbnail(s)\" entries have been removed.|";
    const std::string file = place / "a.bmp";
    struct Case {
        const char* piece;
        std::function<std::vector<std::string>()> command;
    };
    const std::vector<Case> cases = {
        {"service menu",
         [&] { return ExpandExec(ParseKeyFile(ReadFileText(ServiceMenu()))["Desktop Action rurozu"]["Exec"], file); }},
        {"script",
         [&] {
             return std::vector<std::string> {Scripts()[1], file};
         }},
        {"Thunar action",
         [&] {
             const std::string text = ReadFileText(uca);
             const size_t a = text.find("<command>") + 9, b = text.find("</command>");
             std::string command = text.substr(a, b - a);
             for (const auto& [from, to] :
                  {std::pair<std::string, std::string> {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
                 for (size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
             command.replace(command.find("%F"), 2, ShellQuote(file));
             return std::vector<std::string> {"/bin/sh", "-c", command};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        WriteFileText(uca, mine);
        ::unlink(notes.c_str());
        RegisterContextMenu(exe);  // never there
        ASSERT_TRUE(IsContextMenuRegistered());
        RunResult r = testing_support::Run(c.command());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFileText(notes), message);
        EXPECT_FALSE(IsContextMenuRegistered());
        for (const std::string& script : Scripts()) EXPECT_FALSE(FileExists(script)) << script;
        EXPECT_EQ(ReadFileText(uca), mine);
        UnregisterContextMenu();
    }
    // Without any of the three message programs: on standard error.
    ::unlink((bin_ / "notify-send").c_str());
    RegisterContextMenu(exe);
    RunResult r = testing_support::Run({"/bin/sh", Scripts()[0], file}, {"PATH=" + bin_.Path() + ":/usr/bin:/bin"});
    EXPECT_EQ(r.exitCode, 0);
    if (!HaveProgram("zenity") && !HaveProgram("kdialog"))
        EXPECT_NE(r.err.find("is no longer installed"), std::string::npos);
    EXPECT_FALSE(IsContextMenuRegistered());
}
