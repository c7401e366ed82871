// Entry point: dialog mode without an argument (or with Ctrl held), otherwise
// one batch run on the first argument. The exit code is always 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "platform/jobslots.h"
#include "platform/system.h"
#include "readers/rastergraphic.h"

namespace {
bool IsRegularFile(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The dialog is a Qt program of its own: this process becomes it (same
// process id), so the batch path never links or loads Qt.
void RunDialogMode(char** argv)
{
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "miniaro: the options dialog needs a graphical display\n");
        return;
    }
    std::string dialog = HelperProgramPath(kDialogProgram);
    if (dialog.empty()) {
        std::fprintf(stderr, "miniaro: the options dialog is not installed\n");
        return;
    }
    std::string settings = SettingsFilePath(), exe = ExecutablePath();
    // Installed system-wide, the settings live in the user's configuration
    // folder, which the dialog may be the first to use.
    CreateSettingsFolder(settings);
    char* dialogArgv[] = {argv[0], settings.data(), exe.data(), nullptr};
    execv(dialog.c_str(), dialogArgv);
    std::fprintf(stderr, "miniaro: cannot start the options dialog: %s\n", std::strerror(errno));
}
}  // namespace

int main(int argc, char** argv)
{
    // A reader's warnings are shown like the job's errors, in a message box.
    SetReaderWarningHandler(ShowMessageBox);
    RegisterPictureFormats();
    if (argc < 2 || IsControlKeyDown()) {
        try {
            RunDialogMode(argv);
        } catch (...) { }
    } else {
        try {
            LoadJobSettings();
            if (IsSupportedImage(argv[1])) {
                // Wait for a turn among this user's jobs before loading
                // anything. What is no regular file (a named pipe, a device,
                // a missing file) fails at once, without a turn.
                if (IsRegularFile(argv[1])) AcquireJobSlot();
                MakeThumbnail(argv[1]);
            }
        } catch (...) {
            // Anything escaping the job is discarded without a message.
        }
    }
    UnregisterPictureFormats();
    return 0;
}
