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
// sink of their own; without one, the Qt module shows a real box when a
// display is reachable, and otherwise "caption: text" goes to standard error.
using TMessageSink = std::function<void(const std::string& caption, const std::string& text)>;
void SetMessageSink(TMessageSink sink);
void ShowMessageBox(const std::string& caption, const std::string& text);
// The caption of batch mode: the executable's file name up to its first ".",
// every letter after the first in lower case.
std::string BatchCaption();

// Whether an X11 display or a Wayland session is named in the environment.
bool DisplayAvailable();

// Loads a Qt module (a shared object beside the executable or in the build
// folder) and returns the address of one of its functions, or nullptr.
void* LoadModuleSymbol(const char* module, const char* symbol);
