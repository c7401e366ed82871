// Shared helpers of the reader tests: loading a file with a reader class,
// decoding it with ImageMagick, and comparing the results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/streams.h"
#include "testsupport.h"

namespace readertest {

using Bytes = std::vector<uint8_t>;
using testing_support::ReadFileBytes;
using testing_support::Rgb24;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Loads path with reader class T and returns its pixels as 24-bit rows.
template <class T> Rgb24 Load(const std::string& path)
{
    T g;
    g.LoadFile(path);
    return testing_support::BitmapToRgb24(g);
}

template <class T> Rgb24 LoadBytes(const std::vector<uint8_t>& bytes)
{
    T g;
    TMemoryStream s(bytes.data(), bytes.size());
    g.LoadFromStream(s);
    return testing_support::BitmapToRgb24(g);
}

// ImageMagick's decode of path as 8-bit RGB (options go before the output).
inline Rgb24 Magick(const std::string& path, const std::string& options = "")
{
    std::string out = path + ".magick.ppm";
    auto r = testing_support::Shell("convert '" + path + "' " + options + " -depth 8 'ppm:" + out + "'");
    if (r.exitCode != 0) ADD_FAILURE() << "convert failed: " << r.err;
    return testing_support::ReadPnm(out);
}

inline bool HaveTools(std::initializer_list<const char*> tools)
{
    for (const char* t : tools)
        if (!testing_support::HaveProgram(t)) return false;
    return true;
}

// Runs a shell command and fails the test when it fails.
inline void Sh(const std::string& command)
{
    auto r = testing_support::Shell(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
}

inline ::testing::AssertionResult SameImage(const Rgb24& got, const Rgb24& want, int tolerance = 0)
{
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure()
            << "size " << got.width << "x" << got.height << " instead of " << want.width << "x" << want.height;
    for (size_t i = 0; i < got.bgr.size(); ++i) {
        int d = int(got.bgr[i]) - int(want.bgr[i]);
        if (d > tolerance || d < -tolerance) {
            size_t px = i / 3;
            return ::testing::AssertionFailure()
                << "pixel (" << px % size_t(got.width) << ", " << px / size_t(got.width) << ") byte " << i % 3 << ": "
                << int(got.bgr[i]) << " instead of " << int(want.bgr[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace readertest
