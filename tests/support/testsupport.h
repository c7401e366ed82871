// Helpers shared by the tests: temporary folders, running programs, files,
// bitmaps compared byte for byte, and a private Xvfb display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TBitmap;

namespace testing_support {

// Built with AddressSanitizer: peak memory and timings mean little.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string SourceDir();  // the repository
std::string TestDataDir();  // ../shared/testdata
std::string BinaryDir();  // the build folder

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);
std::string ReadFileText(const std::string& path);
bool FileExists(const std::string& path);

struct RunResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    std::string out, err;
};
// Runs argv[0] with the arguments, with extra environment entries
// ("NAME=value"; "NAME=" alone removes NAME), waiting at most timeoutSeconds.
// (Inside a TEST body, call it as RunProgram: gtest's Test::Run hides Run.)
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              double timeoutSeconds = 60);
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            double timeoutSeconds = 60)
{
    return Run(argv, env, timeoutSeconds);
}
// Runs a shell command line through /bin/sh -c.
RunResult Shell(const std::string& command, double timeoutSeconds = 120);
// Whether a program is on PATH.
bool HaveProgram(const std::string& name);

// Copies the executable into dir (so its settings file belongs to the test)
// and returns the copy's path.
std::string CopyExecutable(const std::string& exe, const std::string& dir, const std::string& name = "miniaro");

// Starts Xvfb on a free display (-displayfd) and stops it on destruction.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    bool Ok() const { return pid_ > 0; }
    std::string Display() const { return display_; }  // ":N"

private:
    int pid_ = -1;
    std::string display_;
};

// Loads a picture file through the registry and returns it as a 24-bit
// bitmap's rows (top row first, 3 bytes per pixel, no padding).
struct Rgb24 {
    int width = 0, height = 0;
    std::vector<uint8_t> bgr;  // top-down, B,G,R
};
Rgb24 BitmapToRgb24(TBitmap& bmp);
// Reads a binary PPM/PAM (P6, or P7 with RGB/RGB_ALPHA/GRAYSCALE tuples, 8
// bits) as written by netpbm or ImageMagick, into B,G,R rows.
Rgb24 ReadPnm(const std::string& path, std::vector<uint8_t>* alpha = nullptr);

}  // namespace testing_support
