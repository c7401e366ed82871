/*
 * Registers the picture formats into freshly emptied registries, checks the PCX and CUT lookups
 * and filter text, then unregisters and checks that the same lookups find nothing.
 */
#include <gtest/gtest.h>

#include "app/formats.h"
#include "picture/registry.h"
#include "readers/cut.h"
#include "readers/pcx.h"

namespace {

// The PCX and Dr. Halo readers answer for their extensions, in any case,
// under the descriptions the filter text shows.
TEST(ReaderRegistrations, PcxAndCut)
{
    // Both lists are emptied first, so the lookups below see only what RegisterPictureFormats adds
    // in this test.
    TFileFormatsList::Instance().Reset();
    TFileFormatList::Instance().Clear();
    RegisterPictureFormats();
    auto& registry = TFileFormatsList::Instance();
    for (const char* ext : {"pcx", "PCC", "scr"})
        EXPECT_EQ(registry.FindClassByExtension(ext), &TPCXGraphic::StaticClass()) << ext;
    EXPECT_EQ(registry.FindClassByExtension("Cut"), &TCUTGraphic::StaticClass());
    std::string filter = registry.FilterText(TGraphic::StaticClass());
    // The two PCX entries are expected next to each other, pcc before pcx.
    for (const char* part : {"|Dr. Halo images (*.cut)|*.cut|", "|Word 5.x screen capture images (*.scr)|*.scr|",
                             "|ZSoft Paintbrush images (*.pcc)|*.pcc|ZSoft Paintbrush images (*.pcx)|*.pcx|"})
        EXPECT_NE(filter.find(part), std::string::npos) << part;
    UnregisterPictureFormats();
    // Unregistering must remove the extension lookups again; a later test would otherwise inherit
    // them.
    EXPECT_EQ(registry.FindClassByExtension("pcx"), nullptr);
    EXPECT_EQ(registry.FindClassByExtension("cut"), nullptr);
}

}  // namespace
