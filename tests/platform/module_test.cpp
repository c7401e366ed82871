// The module loader: a module that is missing, of another version or linked
// into the program.
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "platform/module.h"

namespace {

std::string LoadError(const std::string& name, const std::string& format, uint32_t version)
{
    try {
        LoadModule(name, format, version);
    } catch (const EOSError& e) {
        return e.Message();
    }
    return "loaded";
}

TEST(Module, FailuresNameTheModuleAndTheFormat)
{
    EXPECT_EQ(LoadError("absent", "XYZ", 1),
              "Cannot load the absent module (miniaro-absent.so) for XYZ files: it is not installed beside the "
              "program or in ../lib/miniaro");
    // The build's metafile module, asked for a table it does not have.
    const std::string other = LoadError("metafile", "EMF", 0xFFFFFFFF);
    EXPECT_EQ(other.rfind("Cannot load the metafile module (miniaro-metafile.so) for EMF files: /", 0), 0u) << other;
    EXPECT_NE(other.find("/miniaro-metafile.so is of another version of the program"), std::string::npos) << other;
}

TEST(Module, ALinkedModuleIsNotOpened)
{
    static const int table = 7;
    ProvideLinkedModule("linked", &table);
    EXPECT_EQ(LoadModule("linked", "XYZ", 1), &table);
}

}  // namespace
