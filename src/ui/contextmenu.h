// The per-user file-manager entry "Create thumbnail(s)": a Dolphin service
// menu (whose presence means "registered"), one script each for Nautilus,
// Nemo and Caja, and a Thunar custom action. Every piece starts the program
// once per selected file.
#pragma once

#include <string>
#include <vector>

#include "base/exceptions.h"

// Raised when a piece of the entry cannot be written.
MINIARO_EXCEPTION(ERegistryException, Exception);

inline constexpr const char* kContextMenuText = "Create thumbnail(s)";
inline constexpr const char* kVerbName = "rurozu";
inline constexpr const char* kFailedToSetData = "Failed to set data for '%s'";

// $XDG_DATA_HOME and $XDG_CONFIG_HOME, or ~/.local/share and ~/.config when
// unset, empty or not absolute.
std::string XdgDataHome();
std::string XdgConfigHome();

// The files of the entry, at the paths the environment gives now. The
// service menu comes first; it is the piece whose presence is tested.
std::string ServiceMenuPath();
std::vector<std::string> ContextMenuScriptPaths();

// One argument of a Desktop Entry Exec key, quoted by that format's rules
// (double quotes, backslash before " ` $ \, "%" doubled) and then escaped
// as a key-file string value (backslash doubled, control characters as
// \n \t \r).
std::string DesktopExecArgument(const std::string& arg);
// A word for /bin/sh: the text in single quotes, each ' written as '\''.
std::string ShellQuote(const std::string& arg);

// Shell commands run by a piece whose program is gone (the package was
// removed): they tell the user (notify-send, zenity or kdialog when present,
// else standard error) and remove the per-user pieces, of Thunar's actions
// only ours. ProgramCheckedCommand runs `run` (with the program in $p) when
// the program is there, else those.
std::string ProgramGoneCommands(const std::string& exePath);
std::string ProgramCheckedCommand(const std::string& exePath, const std::string& run);

// The text of the Dolphin service menu and of the script for an executable.
// The service menu records the folders that registering created.
std::string ServiceMenuText(const std::string& exePath, const std::vector<std::string>& createdFolders = {});
std::string ContextMenuScriptText(const std::string& exePath);

// Thunar's custom actions: $XDG_CONFIG_HOME/Thunar/uca.xml, one <action>
// element each. Ours is the one whose <unique-id> is kThunarActionId.
inline constexpr const char* kThunarActionId = "miniaro-create-thumbnails";
std::string ThunarActionsPath();
// Our <action> element, ending in a line feed; its command runs the program
// once per selected file (%F, each path quoted by Thunar).
std::string ThunarActionText(const std::string& exePath);
// The actions file text with our action added (replacing an older one of
// ours) or removed; every other byte stays as it was. False, and out
// untouched, when text is not a well-formed <actions> document. An empty
// or blank text counts as a file without actions.
bool AddThunarAction(const std::string& text, const std::string& action, std::string& out);
bool RemoveThunarAction(const std::string& text, std::string& out);

// Whether the service menu can be opened for reading.
bool IsContextMenuRegistered();
// Does nothing when the entry exists. Otherwise writes the service menu, a
// script for each file manager whose script folder exists or whose program
// is on PATH, and likewise Thunar's action (merged into the user's actions
// file; a file that is not well formed fails the registration and stays as
// it is), for the executable (default: the running one). All or
// nothing: when a folder or a piece cannot be written, everything written
// so far is removed again and ERegistryException "Failed to set data for ''"
// is raised, followed by a line with the path and the system's reason.
void RegisterContextMenu();
void RegisterContextMenu(const std::string& exePath);
// Removes every piece that exists (of Thunar's actions only ours), then the
// folders registering created when they are empty; failures are ignored.
void UnregisterContextMenu();
