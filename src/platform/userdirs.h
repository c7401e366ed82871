// The user's home folder and the programs on the search path, as the
// desktop gives them (HOME, PATH, the password database).
#pragma once

#include <string>

// $HOME when it is an absolute path, else the user's home folder in the
// password database; without trailing "/" unless it is "/"; empty when there
// is none.
std::string HomeFolder();

// A folder typed as "~" or starting with "~/" names the home folder; any
// other text (including "~user/...") is returned unchanged, and so is
// everything when there is no home folder.
std::string ExpandHomeFolder(const std::string& path);

// Whether an executable file of that name is in one of the folders of $PATH
// (empty entries and relative entries are not searched).
bool IsProgramOnPath(const std::string& name);

// The desktop's thumbnail cache: $XDG_CACHE_HOME/thumbnails when
// XDG_CACHE_HOME is an absolute path, else ~/.cache/thumbnails; empty when
// there is no home folder.
std::string ThumbnailCacheFolder();
