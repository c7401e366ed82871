// The thumbnail job: settings, sizing, output paths, and whole runs of the
// program on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/registry.h"
#include "platform/jobslots.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Writes the text to a settings file in a fresh temporary folder and reads a default-constructed
// TJobSettings from it. An empty text gives the defaults that the Settings test checks.
TJobSettings Read(const std::string& ini)
{
    TempDir tmp;
    WriteFileText(tmp / "m.ini", ini);
    TJobSettings s;
    ReadJobSettings(TIniFile(tmp / "m.ini"), s);
    return s;
}

// Fills a 24-bit bitmap row by row with the bytes seed + 7y + 13i, which wrap modulo 256, so the
// pixels vary along both axes. Each row holds 3 * w bytes, one per colour channel.
void WriteBmp(const std::string& path, int w, int h, uint8_t seed = 0)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b.RowData(y);
        for (int i = 0; i < 3 * w; ++i) row[i] = uint8_t(seed + 7 * y + 13 * i);
    }
    b.SaveFile(path);
}

struct Bmp24 {
    int w = 0, h = 0;
};
// Reads the file back through a stream and keeps only its dimensions, which is all that the size
// checks compare.
Bmp24 BmpSize(const std::string& path)
{
    TBitmap b;
    TFileStream f(path, TFileStream::fmOpenRead);
    b.LoadFromStream(f);
    return {b.Width(), b.Height()};
}

// Runs the job in this process with its messages collected.
struct JobRun {
    std::vector<std::string> messages;
    bool ok;
};
// The sink lambda holds r by reference, so it is removed before returning; a later message would
// otherwise reach a destroyed local.
JobRun RunJob(const std::string& path, TJobSettings& s)
{
    JobRun r;
    SetMessageSink([&](const std::string&, const std::string& text) { r.messages.push_back(text); });
    // MakeThumbnail writes through s.OutputGraphic. When the caller set none, one is made for
    // s.TYPE here, and that includes the out-of-range TYPE values that the failure cases use.
    if (!s.OutputGraphic) s.OutputGraphic = CreateOutputGraphic(s.TYPE);
    r.ok = MakeThumbnail(path, s);
    SetMessageSink(nullptr);
    return r;
}

struct JobTest : ::testing::Test {
    // Runs once before the suite's tests. Both format lists are emptied and then the picture
    // formats are registered, so IsSupportedImage and file loading see these registrations
    // whatever ran earlier in the same process.
    static void SetUpTestSuite()
    {
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
        RegisterPictureFormats();
    }
};
}  // namespace

TEST(Settings, DefaultsAndParsing)
{
    // An empty settings text yields these defaults.
    TJobSettings d = Read("");
    EXPECT_EQ(d.Identity, "_th");
    EXPECT_EQ(d.Wide, 180);
    EXPECT_EQ(d.TYPE, 0);
    EXPECT_EQ(d.Filter, 6);
    EXPECT_TRUE(d.Sharpen);
    EXPECT_FALSE(d.Prefix);
    EXPECT_FALSE(d.Clip);
    EXPECT_EQ(d.Folder, "");
    EXPECT_EQ(d.Quality, 80);
    EXPECT_EQ(d.PNGComp, 6);

    // Hexadecimal is accepted (0x20 is 32), while text that is no number keeps the default 180.
    EXPECT_EQ(Read("[Options]\nWide=0x20\n").Wide, 32);
    EXPECT_EQ(Read("[Options]\nWide=abc\n").Wide, 180);
    // Sharpen is off only for 0; another number, or a word such as "no", leaves it on.
    EXPECT_TRUE(Read("[Options]\nSharpen=2\n").Sharpen);
    EXPECT_TRUE(Read("[Options]\nSharpen=no\n").Sharpen);
    EXPECT_FALSE(Read("[Options]\nSharpen=0\n").Sharpen);
    // An empty value gives an empty Identity rather than the default "_th", and an empty Identity
    // makes the job write over its own input.
    EXPECT_EQ(Read("[Options]\nIdentity=\n").Identity, "");
    EXPECT_EQ(Read("[Options]\nFilter=6\n").Filter, 6);
}

TEST(Job, Sizing)
{
    struct Case {
        int fixed, sizing, wide, sw, sh, w, h;
    };
    // Each row is FixedSize, Sizing, Wide, the source width and height, and the expected width and
    // height. With Sizing 0 the longer side becomes Wide: 600 x 800 gives 180 x 600*180/800 = 135,
    // 1000 x 10 gives 1.8 rounded to 2, and 2000 x 4 gives 0.36, a height of 0. Sizing 1 fixes the
    // width (300 x 201 becomes 100 x 67), Sizing 2 fixes the height, and Sizing 3 gives 0 x 0.
    // FixedSize 3 and 6 give the sizes shown whatever the source is, and 9 gives 0 x 0.
    for (const Case& c : std::vector<Case> {{0, 0, 180, 600, 800, 135, 180},
                                            {0, 0, 180, 800, 600, 180, 135},
                                            {0, 0, 180, 500, 500, 180, 180},
                                            {0, 0, 180, 1000, 10, 180, 2},
                                            {0, 0, 180, 2000, 4, 180, 0},
                                            {0, 1, 100, 300, 201, 100, 67},
                                            {0, 2, 100, 201, 300, 67, 100},
                                            {0, 3, 100, 201, 300, 0, 0},
                                            {7, 0, 180, 3, 5, 2, 2},
                                            {7, 0, 180, 1, 1, 0, 0},
                                            {8, 0, 180, 1, 1, 0, 0},
                                            {8, 0, 180, 14, 10, 4, 2},
                                            {3, 0, 180, 10, 10, 1024, 768},
                                            {6, 0, 180, 10, 10, 1600, 1200},
                                            {9, 0, 180, 10, 10, 0, 0}}) {
        TJobSettings s;
        s.FixedSize = c.fixed;
        s.Sizing = c.sizing;
        s.Wide = c.wide;
        TBitmap t;
        t.SetPixelEncoding(pe24Bit);
        // SizeTarget takes the source dimensions as plain numbers and sizes t, so no source
        // picture is needed.
        SizeTarget(s, c.sw, c.sh, t);
        EXPECT_EQ(t.Width(), c.w) << c.fixed << "/" << c.sizing << " " << c.sw << "x" << c.sh;
        EXPECT_EQ(t.Height(), c.h) << c.fixed << "/" << c.sizing << " " << c.sw << "x" << c.sh;
    }
}

TEST(Job, OutputPaths)
{
    // HOME is saved here and restored at the end, since setenv changes it for the whole test
    // process.
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    // Even with this trailing slash, the "~/thumbs" case expects a single slash in
    // "/home/u/thumbs".
    setenv("HOME", "/home/u/", 1);
    struct Case {
        bool prefix;
        std::string identity, folder, input, output;
    };
    // Rows are Prefix, Identity, Folder, the input and the expected output. The output carries no
    // extension. Only the last dot of the file name itself starts the extension, so
    // "my.holiday.photo.tiff" keeps its inner dots and "/a.b/noext" keeps its whole name. Identity
    // goes after the stem, or before it with Prefix. An empty Folder keeps the input's folder, and
    // a Folder with or without a trailing slash gives the same path.
    for (const Case& c :
         std::vector<Case> {{false, "_th", "", "/pics/photo.jpg", "/pics/photo_th"},
                            {true, "_th", "", "/pics/photo.jpg", "/pics/_thphoto"},
                            {false, "_th", "/thumbs/", "/pics/photo.jpg", "/thumbs/photo_th"},
                            {false, "_th", "/thumbs", "/pics/photo.jpg", "/thumbs/photo_th"},
                            {false, "_th", "", "/pics/my.holiday.photo.tiff", "/pics/my.holiday.photo_th"},
                            {false, ".small", "", "/pics/photo.png", "/pics/photo.small"},
                            {false, "_th", "", "relative.bmp", "relative_th"},
                            {false, "_th", "", "/a.b/noext", "/a.b/noext_th"},
                            {false, "", "", "/pics/photo.bmp", "/pics/photo"},
                            // A leading "~/" (or "~" alone) is the home folder; a "~"
                            // anywhere else is an ordinary letter.
                            {false, "_th", "~/thumbs", "/pics/photo.jpg", "/home/u/thumbs/photo_th"},
                            {false, "_th", "~", "/pics/photo.jpg", "/home/u/photo_th"},
                            {false, "_th", "~/", "/pics/photo.jpg", "/home/u/photo_th"},
                            {false, "_th", "~u/t", "/pics/photo.jpg", "~u/t/photo_th"},
                            {false, "_th", "/a/~/b", "/pics/photo.jpg", "/a/~/b/photo_th"}}) {
        TJobSettings s;
        s.Prefix = c.prefix;
        s.Identity = c.identity;
        s.Folder = c.folder;
        EXPECT_EQ(BuildOutputPath(c.input, s), c.output) << c.input << " in " << c.folder;
    }
    // Without a usable HOME (unset, empty, relative) "~" is the home folder
    // the password database gives.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    // A null entry stands for an unset HOME; the other two entries set it to an empty value and to
    // a relative one.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        if (value)
            setenv("HOME", value, 1);
        else
            unsetenv("HOME");
        TJobSettings s;
        s.Folder = "~/thumbs";
        // A home of "/" is replaced by an empty string, so the expected path is "/thumbs/photo_th"
        // rather than one starting with two slashes.
        EXPECT_EQ(BuildOutputPath("/pics/photo.jpg", s), (home == "/" ? "" : home) + "/thumbs/photo_th")
            << "HOME=" << (value ? value : "(unset)");
    }
    // Puts back the saved HOME, or unsets it if it was unset at the start.
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(JobTest, SupportedImageIsASubstringTestOfTheFilterText)
{
    // A name ending in a dot has the extension "." and goes on to fail with
    // the unknown-extension message (below).
    for (const char* yes : {"a.bmp", "A.BMP", "x/a.Dib", "a.rle", "a.b", "a.bm", "a.ic", "a.", "x.y/a."})
        EXPECT_TRUE(IsSupportedImage(yes)) << yes;
    // The partial extensions ".b", ".bm" and ".ic" are accepted above, so the check is no
    // whole-extension match. A name without a dot, or with a dot only in a folder name, is
    // refused.
    for (const char* no : {"a.txt", "noext", "dir.bmp/noext"}) EXPECT_FALSE(IsSupportedImage(no)) << no;
}

// The registry sends .psp files, whatever the case of the extension, to the
// Paint Shop Pro reader.
TEST_F(JobTest, PaintShopProFiles)
{
    // The copy gets an upper-case ".PSP", so the run also covers extension lookup that ignores
    // case.
    EXPECT_TRUE(IsSupportedImage("a.psp"));
    TempDir tmp;
    std::string path = tmp / "layered.PSP";
    WriteFileBytes(path, ReadFileBytes(SourceDir() + "/tests/readers/fixtures/psp-v3-rgb-rle.psp"));
    TJobSettings s;
    JobRun r = RunJob(path, s);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.empty());
    // The source's longer side becomes 180, and 5*180/7 = 128.6 rounds to 129.
    Bmp24 t = BmpSize(tmp / "layered_th.bmp");  // a 7 x 5 picture
    EXPECT_EQ(t.w, 180);
    EXPECT_EQ(t.h, 129);
}

TEST_F(JobTest, ThumbnailsAndTheirFailures)
{
    TempDir tmp;
    // These inputs cover a normal picture, a wide strip, a single pixel, an empty file and a file
    // whose header is no bitmap's. The last three feed the failure table below.
    WriteBmp(tmp / "photo.bmp", 600, 800);
    WriteBmp(tmp / "wide.bmp", 1000, 10);
    WriteBmp(tmp / "one.bmp", 1, 1);
    WriteFileText(tmp / "empty.bmp", "");
    WriteFileText(tmp / "broken.bmp", "PK this is a zip file, not a bitmap");

    TJobSettings s;
    // Default settings mean Wide 180 and BMP output, so 600 x 800 gives the 135 x 180 traced in
    // the Sizing test.
    JobRun r = RunJob(tmp / "photo.bmp", s);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.empty());
    Bmp24 t = BmpSize(tmp / "photo_th.bmp");
    EXPECT_EQ(t.w, 135);
    EXPECT_EQ(t.h, 180);

    // Banners: a thumbnail narrower or lower than 3 pixels is not sharpened
    // (the filter needs a pixel on each side), with sharpening on as well.
    WriteBmp(tmp / "banner.bmp", 1800, 20);
    WriteBmp(tmp / "column.bmp", 20, 1800);
    // Each strip is made twice: unsharpened under "_flat", and with default settings, sharpening
    // included, under "_th". Equal bytes show that sharpening left these thumbnails untouched.
    // wide gives 180 x 2, banner (1800 x 20) gives 180 x 2, and column gives 2 x 180.
    for (const char* name : {"wide", "banner", "column"}) {
        TJobSettings flat;
        flat.Sharpen = false;
        flat.Identity = "_flat";
        r = RunJob(tmp / (std::string(name) + ".bmp"), flat);
        EXPECT_TRUE(r.ok) << name;
        TJobSettings sharp;
        r = RunJob(tmp / (std::string(name) + ".bmp"), sharp);
        EXPECT_TRUE(r.ok) << name << ": " << (r.messages.empty() ? "" : r.messages[0]);
        EXPECT_EQ(ReadFileBytes(tmp / (std::string(name) + "_th.bmp")),
                  ReadFileBytes(tmp / (std::string(name) + "_flat.bmp")))
            << name;
    }
    EXPECT_EQ(BmpSize(tmp / "wide_th.bmp").h, 2);
    EXPECT_EQ(BmpSize(tmp / "column_th.bmp").w, 2);

    struct Failure {
        std::string file;
        std::function<void(TJobSettings&)> set;
        std::string message;
    };
    // An empty expected message accepts any non-empty text; one.bmp with FixedSize 8 has the 0 x 0
    // target from the Sizing test. Filter 265 is reported as 9, the low byte of 265. The
    // missing-folder case expects the create error for the full output path.
    std::vector<Failure> failures = {
        {tmp / "empty.bmp", [](TJobSettings&) {}, "Source bitmap too small"},
        {tmp / "broken.bmp", [](TJobSettings&) {}, "Bitmap image is not valid"},
        {tmp / "missing.bmp", [](TJobSettings&) {},
         "Cannot open file \"" + (tmp / "missing.bmp") + "\". No such file or directory"},
        {tmp / "photo.jp", [](TJobSettings&) {}, "Unknown picture file extension (.jp)"},
        {tmp / "photo.", [](TJobSettings&) {}, "Unknown picture file extension (.)"},
        {tmp / "one.bmp", [](TJobSettings& s) { s.FixedSize = 8; }, ""},
        {tmp / "photo.bmp", [](TJobSettings& s) { s.Filter = 0; },
         "Unknown resampling filter 0: the setting Filter must be 1 to 7"},
        {tmp / "photo.bmp", [](TJobSettings& s) { s.Filter = 256 + 9; },
         "Unknown resampling filter 9: the setting Filter must be 1 to 7"},
        {tmp / "photo.bmp", [](TJobSettings& s) { s.TYPE = 4; },
         "Unknown output format 4: the setting TYPE must be 0 (BMP), 1 (JPEG), 2 (GIF) or 3 (PNG)"},
        {tmp / "photo.bmp", [](TJobSettings& s) { s.TYPE = -1; },
         "Unknown output format -1: the setting TYPE must be 0 (BMP), 1 (JPEG), 2 (GIF) or 3 (PNG)"},
        {tmp / "photo.bmp",
         [](TJobSettings& s) {
             s.TYPE = 3;
             s.PNGComp = 10;
         },
         "Invalid PNG compression level 10: the setting PNGComp must be 0 to 9"},
        {tmp / "photo.bmp", [&](TJobSettings& s) { s.Folder = tmp / "no/such/folder"; },
         "Cannot create file \"" + (tmp / "no/such/folder/photo_th.bmp") + "\". No such file or directory"},
    };
    for (Failure& f : failures) {
        TJobSettings fs;
        f.set(fs);
        r = RunJob(f.file, fs);
        EXPECT_FALSE(r.ok) << f.file;
        // Every failure sends exactly one message, and MakeThumbnail returns false.
        ASSERT_EQ(r.messages.size(), 1u) << f.file;
        if (!f.message.empty()) {
            EXPECT_EQ(r.messages[0], f.message);
        } else {
            EXPECT_FALSE(r.messages[0].empty());
        }
    }
    // The missing output folder is not created, and the refused one-pixel job leaves no thumbnail
    // behind.
    EXPECT_FALSE(FileExists(tmp / "no"));
    EXPECT_FALSE(FileExists(tmp / "one_th.bmp"));
}

TEST_F(JobTest, EmptyIdentityReplacesTheInputOnlyWithACompleteThumbnail)
{
    TempDir tmp;
    WriteBmp(tmp / "p.bmp", 40, 20);
    // Mode 0600 is set so the replaced file's permissions can be checked afterwards.
    chmod((tmp / "p.bmp").c_str(), 0600);
    std::vector<uint8_t> before = ReadFileBytes(tmp / "p.bmp");
    TJobSettings s;
    // With an empty Identity and BMP output, the output path is the input path itself.
    s.Identity = "";
    s.Sharpen = true;
    s.Wide = 2;  // 2 x 1, one row from twenty: fails, the input stays
    EXPECT_FALSE(RunJob(tmp / "p.bmp", s).ok);
    EXPECT_EQ(ReadFileBytes(tmp / "p.bmp"), before);
    TJobSettings ok;
    ok.Identity = "";
    ok.Wide = 10;
    // A width of 10 succeeds and replaces p.bmp in place, so 40 x 20 becomes 10 x 5.
    EXPECT_TRUE(RunJob(tmp / "p.bmp", ok).ok);
    EXPECT_EQ(BmpSize(tmp / "p.bmp").w, 10);
    struct stat st;
    ASSERT_EQ(stat((tmp / "p.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file keeps its permissions
    // No temporary files are left behind.
    EXPECT_EQ(Shell("ls -A '" + tmp.Path() + "' | wc -l").out, "1\n");
}

// Output names of up to 255 bytes, the longest a file system takes.
TEST_F(JobTest, WritesOutputNamesOfTheLongestLength)
{
    TempDir tmp;
    // Both lengths include the 7 bytes of "_th" and ".bmp", so each input name is 3 bytes shorter
    // than its output.
    for (size_t outputLength : {250u, 255u}) {
        // The output is the stem, "_th" and ".bmp".
        const std::string stem(outputLength - 7, 'p');
        WriteBmp(tmp / (stem + ".bmp"), 40, 20);
        TJobSettings s;
        JobRun r = RunJob(tmp / (stem + ".bmp"), s);
        EXPECT_TRUE(r.ok) << outputLength << ": " << (r.messages.empty() ? "" : r.messages[0]);
        EXPECT_EQ(BmpSize(tmp / (stem + "_th.bmp")).w, 180) << outputLength;
    }
}

// An existing thumbnail the user may not write is not replaced, as the
// settings file is not: the job fails with the message for a file it cannot
// create.
TEST_F(JobTest, LeavesReadOnlyThumbnailsAlone)
{
    TempDir tmp;
    WriteBmp(tmp / "photo.bmp", 40, 20);
    WriteFileText(tmp / "photo_th.bmp", "earlier thumbnail");
    chmod((tmp / "photo_th.bmp").c_str(), 0444);
    TJobSettings s;
    JobRun r = RunJob(tmp / "photo.bmp", s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.messages,
              std::vector<std::string> {"Cannot create file \"" + (tmp / "photo_th.bmp") + "\". Permission denied"});
    // The old text survives, so the job neither deleted nor replaced the read-only file.
    EXPECT_EQ(ReadFileText(tmp / "photo_th.bmp"), "earlier thumbnail");
}

// The program itself, run as the file manager runs it.
TEST(Program, BatchRuns)
{
    TempDir tmp;
    // The executable is copied into the temporary folder so that the miniaro.ini written beside it
    // later is the settings file it reads.
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    WriteBmp(tmp / "pic.bmp", 64, 48);
    WriteBmp(tmp / "UPPER.BMP", 8, 8);
    WriteFileText(tmp / "notes.txt", "hello");
    WriteFileText(tmp / "broken.bmp", "GIF89a garbage garbage garbage");
    // Empty DISPLAY and WAYLAND_DISPLAY make failures go to stderr with the "miniaro:" caption,
    // which the err checks below match.
    std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};

    // Only the first argument is used, and 64 x 48 gives 180 x 48*180/64 = 135.
    RunResult r = RunProgram({exe, tmp / "pic.bmp", "ignored-second-argument"}, noDisplay);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(BmpSize(tmp / "pic_th.bmp").w, 180);
    EXPECT_EQ(BmpSize(tmp / "pic_th.bmp").h, 135);

    // The upper-case input extension is accepted, and the output gets a lower-case ".bmp".
    r = RunProgram({exe, tmp / "UPPER.BMP"}, noDisplay);
    EXPECT_TRUE(FileExists(tmp / "UPPER_th.bmp"));

    // Unsupported extension: silent, nothing written.
    r = RunProgram({exe, tmp / "notes.txt"}, noDisplay);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(FileExists(tmp / "notes_th.bmp"));

    // Failures: one message with the batch caption, exit code 0.
    r = RunProgram({exe, tmp / "broken.bmp"}, noDisplay);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "miniaro: Bitmap image is not valid\n");
    r = RunProgram({exe, tmp / "pic.jp"}, noDisplay);
    EXPECT_EQ(r.err, "miniaro: Unknown picture file extension (.jp)\n");

    // Settings beside the executable: a folder, a prefix, a fixed size.
    mkdir((tmp / "out").c_str(), 0755);
    // Wide and TYPE hold text that is no number, so they keep their defaults, and the BMP default
    // is why the output ends in ".bmp". Prefix puts "small-" before the stem in the out folder.
    // FixedSize 7 overrides Wide and gives 32 x 24 for the 64 x 48 source.
    WriteFileText(tmp / "miniaro.ini",
                  "[Options]\nFolder=" + (tmp / "out") +
                      "\nPrefix=1\nIdentity=small-\nFixedSize=7\n"
                      "Filter=2\nWide=garbage\nTYPE=junk\n");
    r = RunProgram({exe, tmp / "pic.bmp"}, noDisplay);
    EXPECT_EQ(r.err, "");
    Bmp24 t = BmpSize(tmp / "out/small-pic.bmp");
    EXPECT_EQ(t.w, 32);
    EXPECT_EQ(t.h, 24);
}

// Inputs that are no regular file (a named pipe would block open for ever)
// fail at once with the reason, without waiting for a job slot: here all of
// them are held.
TEST(Program, RefusesWhatIsNoRegularFileWithoutWaitingForATurn)
{
    TempDir tmp;
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    // XDG_RUNTIME_DIR points at a fresh folder before forking. The children, and later the two
    // programs run with the same value, then share a set of job slots apart from any other runs.
    mkdir((tmp / "runtime").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (tmp / "runtime").c_str(), 1);
    std::vector<pid_t> holders;
    // One child per slot takes that slot and keeps it until killed. The one-byte pipe makes the
    // parent wait until that child holds its slot before forking the next.
    for (unsigned i = 0; i < JobSlotLimit(); ++i) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            AcquireJobSlot();
            (void)!write(ready[1], "x", 1);
            pause();
            // _exit leaves the child without running the forked copy of the test process's exit
            // handling.
            _exit(0);
        }
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        holders.push_back(pid);
    }
    // The variable is unset in the test process again; the two programs receive it through env
    // instead.
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(mkfifo((tmp / "pipe.jpg").c_str(), 0600), 0);
    const std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + (tmp / "runtime")};
    // With every slot held, a program that waited for a turn would not finish. Both programs must
    // fail at once with the named-pipe reason: the thumbnailer exits with 1, the batch program
    // with 0.
    RunResult r = RunProgram({exe, tmp / "pipe.jpg"}, env, 10);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "miniaro: Cannot open file \"" + (tmp / "pipe.jpg") + "\". Is a named pipe, not a regular file\n");
    r = RunProgram({MINIARO_THUMBNAILER, "-s", "64", tmp / "pipe.jpg", tmp / "out.png"}, env, 10);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "miniaro-thumbnailer: Cannot open file \"" + (tmp / "pipe.jpg") +
                  "\". Is a named pipe, not a regular file\n");
    EXPECT_FALSE(FileExists(tmp / "out.png"));
    // The holders never exit on their own, so each one is killed and then reaped.
    for (pid_t pid : holders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// A write that fails names the file written (never the input, never the
// temporary) and the system's reason. A file size limit makes every system
// refuse the write; a small full file system, where the test may mount one,
// gives the disk-full message.
TEST(Program, WriteFailuresNameTheOutputAndTheReason)
{
    TempDir tmp;
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    // At default settings 400 x 300 becomes 180 x 135, which is 72,900 bytes of 24-bit pixels,
    // more than the 64k file system mounted below can hold.
    WriteBmp(tmp / "photo.bmp", 400, 300);
    WriteFileText(tmp / "photo_th.bmp", "earlier");
    // Files of no size at all; a write then fails with EFBIG instead of a
    // signal.
    const std::string limited = "trap '' XFSZ; ulimit -f 0; DISPLAY= WAYLAND_DISPLAY= exec ";
    RunResult r = Shell(limited + exe + " '" + (tmp / "photo.bmp") + "'");
    EXPECT_EQ(r.err, "miniaro: Cannot write file \"" + (tmp / "photo_th.bmp") + "\". File too large\n");
    // The earlier thumbnail's text must still be there after the failed write.
    EXPECT_EQ(ReadFileText(tmp / "photo_th.bmp"), "earlier");
    r = Shell(limited + MINIARO_THUMBNAILER + " -s 256 '" + (tmp / "photo.bmp") + "' '" + (tmp / "photo.png") + "'");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err, "miniaro-thumbnailer: Cannot write file \"" + (tmp / "photo.png") + "\". File too large\n");
    // The thumbnailer takes its output path as an argument and must leave no file there when the
    // write fails.
    EXPECT_FALSE(FileExists(tmp / "photo.png"));

    mkdir((tmp / "small").c_str(), 0755);
    // Mounting needs privileges the test may lack, and the rest is then skipped.
    if (Shell("mount -t tmpfs -o size=64k tmpfs '" + (tmp / "small") + "' 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    // It is declared after the skip, so the unmount runs only after a successful mount, and it
    // runs at scope exit whether or not the checks pass.
    struct Unmount {
        std::string path;
        ~Unmount() { Shell("umount '" + path + "'"); }
    } unmount {tmp / "small"};
    WriteFileText(tmp / "miniaro.ini", "[Options]\nFolder=" + (tmp / "small") + "\n");
    r = RunProgram({exe, tmp / "photo.bmp"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.err, "miniaro: Cannot write file \"" + (tmp / "small/photo_th.bmp") + "\". No space left on device\n");
    // An empty listing shows that no partial output or temporary file was left on the full file
    // system.
    EXPECT_EQ(Shell("ls -A '" + (tmp / "small") + "'").out, "");
}
