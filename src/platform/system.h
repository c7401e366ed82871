// The few services of the desktop the program needs: its own path, the
// keyboard state at start, and message boxes.
#pragma once

#include <functional>
#include <string>

// Absolute path of the running executable (/proc/self/exe).
std::string ExecutablePath();
// The executable's path with its extension replaced by (or given) ".ini".
std::string SettingsFilePath();
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// Whether either Ctrl key is held now (X11 only; false on Wayland or
// without a display).
bool IsControlKeyDown();

// Shows a modal message box with the text and an OK button. Tests install a
// sink of their own; without one, the message box program shows a real box
// when a display is reachable, and otherwise "caption: text" goes to
// standard error.
using TMessageSink = std::function<void(const std::string& caption, const std::string& text)>;
void SetMessageSink(TMessageSink sink);
void ShowMessageBox(const std::string& caption, const std::string& text);
// The caption of batch mode: the executable's file name up to its first ".",
// every letter after the first in lower case.
std::string BatchCaption();

// Whether an X11 display or a Wayland session is named in the environment.
bool DisplayAvailable();

// The Qt programs the batch executable starts for its windows and the
// clipboard; it links no Qt itself, so a batch run stays one small static
// process.
inline constexpr const char* kMessageBoxProgram = "miniaro-message";
inline constexpr const char* kDialogProgram = "miniaro-dialog";
// Where an installed helper program lives: beside the executable, in
// ../lib/miniaro, or in the build folder. Empty when none is found.
std::string HelperProgramPath(const char* name);
