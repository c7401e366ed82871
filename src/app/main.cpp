// Entry point: dialog mode without an argument (or with Ctrl held), otherwise
// one batch run on the first argument. The exit code is always 0.
#include <cstdio>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "platform/system.h"

namespace {
void RunDialogMode(int argc, char** argv)
{
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "miniaro: the options dialog needs a graphical display\n");
        return;
    }
    using Fn = int (*)(int, char**, const char*, const char*);
    auto run = reinterpret_cast<Fn>(LoadModuleSymbol("miniaro_dialog", "miniaro_run_dialog"));
    if (!run) {
        std::fprintf(stderr, "miniaro: the options dialog is not installed\n");
        return;
    }
    std::string settings = SettingsFilePath(), exe = ExecutablePath();
    run(argc, argv, settings.c_str(), exe.c_str());
}
}  // namespace

int main(int argc, char** argv)
{
    RegisterPictureFormats();
    if (argc < 2 || IsControlKeyDown()) {
        try {
            RunDialogMode(argc, argv);
        } catch (...) {
        }
    } else {
        try {
            LoadJobSettings();
            if (IsSupportedImage(argv[1])) MakeThumbnail(argv[1]);
        } catch (...) {
            // Anything escaping the job is discarded without a message.
        }
    }
    UnregisterPictureFormats();
    return 0;
}
