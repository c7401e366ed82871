// The thumbnail job: settings, sizing, output paths, and whole runs of the
// program on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/registry.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
TJobSettings Read(const std::string& ini)
{
    TempDir tmp;
    WriteFileText(tmp / "m.ini", ini);
    TJobSettings s;
    ReadJobSettings(TIniFile(tmp / "m.ini"), s);
    return s;
}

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
JobRun RunJob(const std::string& path, TJobSettings& s)
{
    JobRun r;
    SetMessageSink([&](const std::string&, const std::string& text) { r.messages.push_back(text); });
    if (!s.OutputGraphic) s.OutputGraphic = CreateOutputGraphic(s.TYPE);
    r.ok = MakeThumbnail(path, s);
    SetMessageSink(nullptr);
    return r;
}

struct JobTest : ::testing::Test {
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

    EXPECT_EQ(Read("[Options]\nWide=0x20\n").Wide, 32);
    EXPECT_EQ(Read("[Options]\nWide=abc\n").Wide, 180);
    EXPECT_TRUE(Read("[Options]\nSharpen=2\n").Sharpen);
    EXPECT_TRUE(Read("[Options]\nSharpen=no\n").Sharpen);
    EXPECT_FALSE(Read("[Options]\nSharpen=0\n").Sharpen);
    EXPECT_EQ(Read("[Options]\nIdentity=\n").Identity, "");
    EXPECT_EQ(Read("[Options]\nFilter=6\n").Filter, 6);
}

TEST(Job, Sizing)
{
    struct Case {
        int fixed, sizing, wide, sw, sh, w, h;
    };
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
        SizeTarget(s, c.sw, c.sh, t);
        EXPECT_EQ(t.Width(), c.w) << c.fixed << "/" << c.sizing << " " << c.sw << "x" << c.sh;
        EXPECT_EQ(t.Height(), c.h) << c.fixed << "/" << c.sizing << " " << c.sw << "x" << c.sh;
    }
}

TEST(Job, OutputPaths)
{
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/u/", 1);
    struct Case {
        bool prefix;
        std::string identity, folder, input, output;
    };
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
    for (const char* no : {"a.txt", "noext", "dir.bmp/noext"}) EXPECT_FALSE(IsSupportedImage(no)) << no;
}

// The registry sends .psp files, whatever the case of the extension, to the
// Paint Shop Pro reader.
TEST_F(JobTest, PaintShopProFiles)
{
    EXPECT_TRUE(IsSupportedImage("a.psp"));
    TempDir tmp;
    std::string path = tmp / "layered.PSP";
    WriteFileBytes(path, ReadFileBytes(SourceDir() + "/tests/readers/fixtures/psp-v3-rgb-rle.psp"));
    TJobSettings s;
    JobRun r = RunJob(path, s);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.empty());
    Bmp24 t = BmpSize(tmp / "layered_th.bmp");  // a 7 x 5 picture
    EXPECT_EQ(t.w, 180);
    EXPECT_EQ(t.h, 129);
}

TEST_F(JobTest, ThumbnailsAndTheirFailures)
{
    TempDir tmp;
    WriteBmp(tmp / "photo.bmp", 600, 800);
    WriteBmp(tmp / "wide.bmp", 1000, 10);
    WriteBmp(tmp / "one.bmp", 1, 1);
    WriteFileText(tmp / "empty.bmp", "");
    WriteFileText(tmp / "broken.bmp", "PK this is a zip file, not a bitmap");

    TJobSettings s;
    JobRun r = RunJob(tmp / "photo.bmp", s);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.empty());
    Bmp24 t = BmpSize(tmp / "photo_th.bmp");
    EXPECT_EQ(t.w, 135);
    EXPECT_EQ(t.h, 180);

    // 1000 x 10 -> 180 x 2: sharpening refuses, nothing is written.
    TJobSettings sharp;
    r = RunJob(tmp / "wide.bmp", sharp);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].rfind("Bitmap must be at least 3x3 (", 0), 0u) << r.messages[0];
    EXPECT_NE(r.messages[0].find(", line 51)"), std::string::npos);
    EXPECT_FALSE(FileExists(tmp / "wide_th.bmp"));
    TJobSettings flat;
    flat.Sharpen = false;
    r = RunJob(tmp / "wide.bmp", flat);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(BmpSize(tmp / "wide_th.bmp").h, 2);

    struct Failure {
        std::string file;
        std::function<void(TJobSettings&)> set;
        std::string message;
    };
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
        ASSERT_EQ(r.messages.size(), 1u) << f.file;
        if (!f.message.empty()) {
            EXPECT_EQ(r.messages[0], f.message);
        } else {
            EXPECT_FALSE(r.messages[0].empty());
        }
    }
    EXPECT_FALSE(FileExists(tmp / "no"));
    EXPECT_FALSE(FileExists(tmp / "one_th.bmp"));
}

TEST_F(JobTest, EmptyIdentityReplacesTheInputOnlyWithACompleteThumbnail)
{
    TempDir tmp;
    WriteBmp(tmp / "p.bmp", 40, 20);
    chmod((tmp / "p.bmp").c_str(), 0600);
    std::vector<uint8_t> before = ReadFileBytes(tmp / "p.bmp");
    TJobSettings s;
    s.Identity = "";
    s.Sharpen = true;
    s.Wide = 2;  // too small to sharpen: fails, the input stays
    EXPECT_FALSE(RunJob(tmp / "p.bmp", s).ok);
    EXPECT_EQ(ReadFileBytes(tmp / "p.bmp"), before);
    TJobSettings ok;
    ok.Identity = "";
    ok.Wide = 10;
    EXPECT_TRUE(RunJob(tmp / "p.bmp", ok).ok);
    EXPECT_EQ(BmpSize(tmp / "p.bmp").w, 10);
    struct stat st;
    ASSERT_EQ(stat((tmp / "p.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file keeps its permissions
    // No temporary files are left behind.
    EXPECT_EQ(Shell("ls -A '" + tmp.Path() + "' | wc -l").out, "1\n");
}

// The program itself, run as the file manager runs it.
TEST(Program, BatchRuns)
{
    TempDir tmp;
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    WriteBmp(tmp / "pic.bmp", 64, 48);
    WriteBmp(tmp / "UPPER.BMP", 8, 8);
    WriteFileText(tmp / "notes.txt", "hello");
    WriteFileText(tmp / "broken.bmp", "GIF89a garbage garbage garbage");
    std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};

    RunResult r = RunProgram({exe, tmp / "pic.bmp", "ignored-second-argument"}, noDisplay);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(BmpSize(tmp / "pic_th.bmp").w, 180);
    EXPECT_EQ(BmpSize(tmp / "pic_th.bmp").h, 135);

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
