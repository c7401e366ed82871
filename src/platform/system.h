// The few services of the desktop the program needs: its own path, the
// keyboard state at start, and message boxes.
#pragma once

#include <functional>
#include <string>

// Absolute path of the running executable (/proc/self/exe).
std::string ExecutablePath();
// Where the settings live. The file beside the executable (its path with the
// extension replaced by, or given, ".ini") when that file exists, or when it
// does not and the executable's folder is writable; otherwise, as for a
// system-wide install, $XDG_CONFIG_HOME/miniaro/miniaro.ini (default
// ~/.config). A file beside the executable that exists but cannot be written
// stays the settings file: writing it fails with a message.
std::string SettingsFilePath();
std::string SettingsFilePathFor(const std::string& exePath);
// The per-user settings file: $XDG_CONFIG_HOME/miniaro/miniaro.ini, or
// ~/.config/miniaro/miniaro.ini; empty without HOME.
std::string UserSettingsFilePath();
// Creates the folder of a settings file in the per-user configuration folder
// when it is missing, so that the dialog can write the file there. Folders
// beside the executable are never created.
void CreateSettingsFolder(const std::string& settingsPath);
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
// clipboard; it links no Qt itself, so a batch run stays one small
// process.
inline constexpr const char* kMessageBoxProgram = "miniaro-message";
inline constexpr const char* kDialogProgram = "miniaro-dialog";
// Where an installed helper program lives: beside the executable, in
// ../lib/miniaro, or in the build folder. Empty when none is found.
std::string HelperProgramPath(const char* name);
// The same search for any file of ours (a module): one that can be read, or
// with `executable`, run.
std::string HelperFilePath(const char* name, bool executable);
