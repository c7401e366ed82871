#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>

#include "readers/cut.h"
#include "readers/pcx.h"
#include "readers/psd.h"
#include "readers/psp.h"
#include "readers/rla.h"
#include "readers/sgi.h"
#include "readers/targa.h"
#include "readers/tiff.h"
#include "readertest.h"

namespace {

// The small files next to this test seed the fuzz targets; files named
// fuzz-* are inputs the fuzzers once found. None may crash; the others load.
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
        std::unique_ptr<TRasterGraphic> g;
        if (ext == "tga")
            g = std::make_unique<TTargaGraphic>();
        else if (ext == "tif")
            g = std::make_unique<TTIFFGraphic>();
        else if (ext == "sgi" || ext == "rgb" || ext == "bw")
            g = std::make_unique<TSGIGraphic>();
        else if (ext == "rla" || ext == "rpf")
            g = std::make_unique<TRLAGraphic>();
        else if (ext == "eps")
            g = std::make_unique<TEPSGraphic>();
        else if (ext == "pcx")
            g = std::make_unique<TPCXGraphic>();
        else if (ext == "cut")
            g = std::make_unique<TCUTGraphic>();
        else if (ext == "psp")
            g = std::make_unique<TPSPGraphic>();
        else if (ext == "psd")
            g = std::make_unique<TPSDGraphic>();
        else
            continue;
        SCOPED_TRACE(name);
        ++count;
        if (name.rfind("fuzz-", 0) == 0) {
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
