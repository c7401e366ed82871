// miniaro-thumbnailer --fill-cache: the desktop's thumbnail cache filled
// ahead, as the freedesktop thumbnail layout has it, checked from outside
// (names against md5sum, keys, sizes, permissions) and interrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/cachefill.h"
#include "app/thumbcache.h"
#include "base/md5.h"
#include "testsupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

// Used to hand the spawned program the test's own environment with XDG_CACHE_HOME added.
extern char** environ;

namespace {
const std::string kFixtures = SourceDir() + "/tests/readers/fixtures/";

// A binary PPM of w x h with a gradient.
void WritePpm(const std::string& path, int w, int h)
{
    // The P6 header, e.g. "P6\n600 300\n255\n" for 600 x 300; its length is where the pixel bytes
    // begin.
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const size_t head = data.size();
    // Three bytes per pixel, red, green and blue, with the size computed in size_t.
    data.resize(head + size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            char* p = &data[head + (size_t(y) * size_t(w) + size_t(x)) * 3];
            // Red rises across the width, green down the height, and blue wraps every 256 columns
            // along the diagonal, so no two rows or columns match.
            p[0] = char(x * 255 / w);
            p[1] = char(y * 255 / h);
            p[2] = char((x + y) & 255);
        }
    WriteFileText(path, data);
}

// Width and height from the IHDR chunk: byte 1 of the PNG signature is 'P', the chunk type sits at
// bytes 12 to 15, and the big-endian width and height at 16 and 20. Gives {0, 0} for a file too
// short or not a PNG.
std::pair<int, int> PngSize(const std::string& path)
{
    const std::vector<uint8_t> b = ReadFileBytes(path);
    if (b.size() < 24 || b[1] != 'P' || std::string(b.begin() + 12, b.begin() + 16) != "IHDR") return {0, 0};
    auto be32 = [&](size_t i) { return int(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]); };
    return {be32(16), be32(20)};
}

std::map<std::string, std::string> Keys(const std::string& png)
{
    std::map<std::string, std::string> keys;
    // A key given twice keeps its last value.
    for (const auto& [k, v] : ReadTextChunks(png)) keys[k] = v;
    return keys;
}

// Every file under root, relative to it.
std::vector<std::string> FilesUnder(const std::string& root)
{
    std::vector<std::string> files;
    // With an error code, a missing root gives an empty list instead of throwing, and the walk
    // stops at its first error.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).string());
    // Sorted so the comparisons with expected lists do not depend on the directory's order.
    std::sort(files.begin(), files.end());
    return files;
}

// Whether every file of the cache is a finished entry: "<32 hex>.png".
bool OnlyFinishedEntries(const std::string& thumbnails, std::string& stray)
{
    for (const std::string& f : FilesUnder(thumbnails)) {
        const std::string name = fs::path(f).filename().string();
        // The first character that is not a lowercase hex digit must be the '.' at position 32, so
        // names with fewer or more digits, capitals or any other suffix are reported in stray.
        if (name.size() != 36 || name.substr(32) != ".png" || name.find_first_not_of("0123456789abcdef") != 32) {
            stray = f;
            return false;
        }
    }
    return true;
}

// The MD5 of text by md5sum, a program of its own.
std::string Md5Sum(const std::string& text)
{
    // The text is printf's argument, not its format, so the %20 and %C3 escapes in a URI reach
    // md5sum unchanged; the first 32 characters of the output are the hex digest.
    RunResult r = Shell("printf '%s' '" + text + "' | md5sum");
    return r.out.substr(0, 32);
}

mode_t Mode(const std::string& path)
{
    struct stat st { };
    // All permission bits, set-id and sticky included; 0 when stat fails.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

RunResult Fill(const std::string& cacheHome, std::vector<std::string> args)
{
    args.insert(args.begin(), {MINIARO_THUMBNAILER, "--fill-cache"});
    // No display at all, so a failure is a message on stderr, and the cache goes under cacheHome.
    return Run(args, {"XDG_CACHE_HOME=" + cacheHome, "DISPLAY=", "WAYLAND_DISPLAY="}, 120);
}
}  // namespace

TEST(CacheFill, FileUriEscapesAsTheDesktopDoes)
{
    // What GLib's g_filename_to_uri gives for the same paths.
    struct Case {
        std::string path, uri;
    };
    // Each case keeps ! $ & ' ( ) * + , - . : = @ _ ~, letters and digits, and escapes everything
    // else byte by byte in uppercase hex, UTF-8 é, DEL and 0x01 included; the root alone gives
    // three slashes.
    const Case cases[] = {
        {"/!\"#$%&'()*+,-.0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
         "file:///!%22%23$%25&'()*+,-.0123456789:%3B%3C=%3E%3F@ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60"
         "abcdefghijklmnopqrstuvwxyz%7B%7C%7D~"},
        {"/a b/\xC3\xA9\x7F\x01.jpg", "file:///a%20b/%C3%A9%7F%01.jpg"},
        {"/", "file:///"},
    };
    for (const Case& c : cases) EXPECT_EQ(FileUri(c.path), c.uri) << c.path;
}

TEST(CacheFill, FillsBothSizesNamedByTheUrisMd5WithTheKeys)
{
    TempDir dir;
    const std::string pics = dir / "pics", cache = dir / "cache", thumbs = cache + "/thumbnails";
    const std::string sub = pics + "/a b \xC3\xA9";
    fs::create_directories(sub);
    fs::create_directories(pics + "/.hidden");
    WritePpm(pics + "/wide.ppm", 600, 300);
    fs::copy_file(kFixtures + "rgb.pcx", sub + "/small.pcx");
    fs::copy_file(kFixtures + "rgb.pcx", pics + "/.hidden.pcx");
    fs::copy_file(kFixtures + "rgb.pcx", pics + "/.hidden/x.pcx");
    WriteFileText(pics + "/broken.tga", "not a Targa file");
    WriteFileText(pics + "/notes.txt", "not a picture");

    // Without --recursive, the folder's own pictures only.
    RunResult r = Fill(cache, {pics});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("2 pictures"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 made, 0 up to date, 1 failed"), std::string::npos) << r.out;

    const std::string wideName = Md5Sum("file://" + pics + "/wide.ppm") + ".png";
    // The subfolder "a b é" appears escaped as a%20b%20%C3%A9, and the name hashes that escaped
    // form.
    const std::string smallUri = "file://" + pics + "/a%20b%20%C3%A9/small.pcx";
    const std::string smallName = Md5Sum(smallUri) + ".png";
    const std::string brokenName = Md5Sum("file://" + pics + "/broken.tga") + ".png";
    // A picture that cannot be read leaves a failure entry under the program's own folder,
    // fail/miniaro-0.1.
    const std::string fail = "fail/miniaro-0.1/";
    EXPECT_EQ(FilesUnder(thumbs),
              (std::vector<std::string> {fail + brokenName, "large/" + wideName, "normal/" + wideName}));
    // 600 x 300 fits 256 as 256 x 128 and fits 128 as 128 x 64, keeping the 2:1 ratio.
    EXPECT_EQ(PngSize(thumbs + "/large/" + wideName), std::make_pair(256, 128));
    EXPECT_EQ(PngSize(thumbs + "/normal/" + wideName), std::make_pair(128, 64));
    struct stat st { };
    ASSERT_EQ(::stat((pics + "/wide.ppm").c_str(), &st), 0);
    auto keys = Keys(thumbs + "/normal/" + wideName);
    EXPECT_EQ(keys["Thumb::URI"], "file://" + pics + "/wide.ppm");
    // The stored MTime is whole seconds, so it is compared with tv_sec only.
    EXPECT_EQ(keys["Thumb::MTime"], std::to_string(st.st_mtim.tv_sec));
    EXPECT_EQ(keys["Thumb::Size"], std::to_string(st.st_size));
    EXPECT_EQ(keys["Thumb::Mimetype"], "image/x-portable-pixmap");
    EXPECT_EQ(keys["Thumb::Image::Width"], "600");
    EXPECT_EQ(keys["Software"], "Miniaro 0.1");
    keys = Keys(thumbs + "/" + fail + brokenName);
    EXPECT_EQ(keys["Thumb::URI"], "file://" + pics + "/broken.tga");
    EXPECT_EQ(keys["Thumb::Mimetype"], "image/x-tga");
    // Read by an independent decoder: valid PNG files (chunk CRCs included)
    // with the keys.
    if (HaveProgram("identify")) {
        const RunResult id = Shell("identify -regard-warnings -format '%w %h %[Thumb::URI]\\n' '" + thumbs + "/" +
                                   fail + brokenName + "' '" + thumbs + "/large/" + wideName + "'");
        // The failure entry is a 1 x 1 PNG that still carries the picture's URI.
        EXPECT_EQ(id.out, "1 1 file://" + pics + "/broken.tga\n256 128 file://" + pics + "/wide.ppm\n") << id.err;
    }
    for (const char* folder : {"", "/normal", "/large", "/fail", "/fail/miniaro-0.1"})
        EXPECT_EQ(Mode(thumbs + folder), 0700u) << folder;
    for (const std::string& file : FilesUnder(thumbs)) EXPECT_EQ(Mode(thumbs + "/" + file), 0600u) << file;

    // With it, the subfolder too; what is done stays as it is.
    const auto before = fs::last_write_time(thumbs + "/large/" + wideName);
    r = Fill(cache, {"--recursive", pics});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("3 pictures"), std::string::npos) << r.out;
    // The three pictures are wide, broken and the subfolder's small.pcx; only small is made, and
    // the failure entry of broken counts as up to date.
    EXPECT_NE(r.out.find("1 made, 2 up to date, 0 failed"), std::string::npos) << r.out;
    EXPECT_EQ(fs::last_write_time(thumbs + "/large/" + wideName), before);
    EXPECT_EQ(Keys(thumbs + "/large/" + smallName)["Thumb::URI"], smallUri);
    // A 9 x 5 picture is smaller than both sizes and is not enlarged.
    EXPECT_EQ(PngSize(thumbs + "/large/" + smallName), std::make_pair(9, 5));  // kept at its size

    // A changed picture is made again; the rest is skipped.
    fs::last_write_time(pics + "/wide.ppm", fs::last_write_time(pics + "/wide.ppm") + std::chrono::hours(1));
    r = Fill(cache, {"-r", pics});
    EXPECT_NE(r.out.find("1 made, 2 up to date, 0 failed"), std::string::npos) << r.out;
    r = Fill(cache, {"-r", pics});
    EXPECT_NE(r.out.find("0 made, 3 up to date, 0 failed"), std::string::npos) << r.out;
    // Two sizes each for wide and small, plus the failure entry for broken.
    EXPECT_EQ(FilesUnder(thumbs).size(), 5u);
}

TEST(CacheFill, SkipsItsOwnCacheAndLinkLoopsAndFailsOnUnreadableFolders)
{
    TempDir dir;
    const std::string pics = dir / "pics";
    fs::create_directories(pics + "/sub");
    fs::copy_file(kFixtures + "rgb.pcx", pics + "/sub/a.pcx");
    // The walk must not follow this link around forever: "1 pictures" shows a.pcx counted once.
    fs::create_directory_symlink(pics, pics + "/sub/up");  // a loop
    // The cache inside the folder filled, under a name that is not hidden.
    const std::string cache = pics + "/cache";
    RunResult r = Fill(cache, {"--recursive", pics});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("1 pictures"), std::string::npos) << r.out;
    r = Fill(cache, {"--recursive", pics});
    EXPECT_NE(r.out.find("0 made, 1 up to date"), std::string::npos) << r.out;

    // A folder that cannot be read: the others are filled, the status says it.
    r = Fill(dir / "cache2", {dir / "missing", pics + "/sub"});
    // A folder that cannot be read makes the status 1 while sub is still filled.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot read folder \"" + dir / "missing\""), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 made"), std::string::npos) << r.out;

    r = Fill(dir / "cache3", {});
    // No folder given: status 2 and the usage text.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
}

// Ctrl+C (SIGINT to the whole process group) while the workers are busy:
// the run stops soon, every cache file is a finished thumbnail with its
// pair, and no temporary file is left. The next run does the rest.
TEST(CacheFill, InterruptedRunLeavesNoTemporaries)
{
    TempDir dir;
    const std::string pics = dir / "pics", cache = dir / "cache", thumbs = cache + "/thumbnails";
    fs::create_directory(pics);
    // A large picture so that each thumbnail takes time; the hard links share its data but have
    // their own paths, hence their own URIs and entries.
    WritePpm(pics + "/big0.ppm", 3000, 2000);
    constexpr int kFiles = 40;
    for (int i = 1; i < kFiles; ++i)
        fs::create_hard_link(pics + "/big0.ppm", pics + "/big" + std::to_string(i) + ".ppm");

    const std::string cacheEnv = "XDG_CACHE_HOME=" + cache;
    std::vector<char*> env;
    // DISPLAY is left as the test has it; the program's output is thrown away below.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(cacheEnv.c_str()));
    env.push_back(nullptr);
    const std::vector<std::string> args = {MINIARO_THUMBNAILER, "--fill-cache", "-j", "2", pics};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With group 0 the child's pid becomes the group's id, so kill(-pid) reaches the program and
    // its workers but not the test.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own, as a shell's job
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &files, &attr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);

    // Until the first thumbnails are there, then Ctrl+C.
    for (int i = 0; i < 400 && FilesUnder(thumbs + "/normal").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ::kill(-pid, SIGINT);
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(status));
    // 128 + SIGINT, 130, as a normal exit status, not death by the signal.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);

    std::string stray;
    EXPECT_TRUE(OnlyFinishedEntries(thumbs, stray)) << stray;
    const std::vector<std::string> normal = FilesUnder(thumbs + "/normal");
    // Equal lists mean each picture has both sizes or neither.
    EXPECT_EQ(FilesUnder(thumbs + "/large"), normal);
    EXPECT_LT(normal.size(), size_t(kFiles)) << "not interrupted";
    EXPECT_TRUE(FilesUnder(thumbs + "/fail").empty());
    // 3000 x 2000 scaled to a width of 128 gives 2000 * 128 / 3000 = 85.3, stored as 85 rows.
    for (const std::string& f : normal) EXPECT_EQ(PngSize(thumbs + "/normal/" + f), std::make_pair(128, 85)) << f;

    RunResult r = Fill(cache, {pics});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // What the interrupted run finished is up to date; the rest is made now, which brings the
    // total to all 40.
    EXPECT_NE(r.out.find(std::to_string(normal.size()) + " up to date, 0 failed"), std::string::npos) << r.out;
    EXPECT_EQ(FilesUnder(thumbs + "/normal").size(), size_t(kFiles));
}
