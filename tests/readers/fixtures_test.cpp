#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>

#include "base/exceptions.h"
#include "picture/format.h"
#include "readers/readerformats.h"
#include "readertest.h"

namespace {

// The small files next to this test seed the fuzz targets; files named
// fuzz-* are inputs the fuzzers once found; a few hold what their reader
// refuses with a message. None may crash; the others load.
TEST(ReaderFixtures, LoadWithoutCrashing)
{
    std::string dir = testing_support::SourceDir() + "/tests/readers/fixtures";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int count = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = name.substr(dot + 1);
        // The reader whose descriptor names the extension.
        const TGraphicClass* cls = nullptr;
        for (const TFormatDescriptor* format : ReaderFormats())
            for (const TFormatRecord& r : format->Records)
                if (ext == r.Extension) cls = &format->Class();
        if (!cls) continue;
        std::unique_ptr<TGraphic> g = cls->Create();
        SCOPED_TRACE(name);
        ++count;
        const bool refused = name == "pcd-header-rot1.pcd" || name == "pcd-overview.pcd";
        if (name.rfind("fuzz-", 0) == 0 || refused) {
            try {
                g->LoadFile(dir + "/" + name);
            } catch (const Exception&) { }
            continue;
        }
        g->LoadFile(dir + "/" + name);
        EXPECT_FALSE(g->Empty());
    }
    closedir(d);
    EXPECT_GT(count, 10);
}

}  // namespace
