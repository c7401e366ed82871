// miniaro-thumbnailer --fill-cache [--recursive] [-j JOBS] FOLDER...: makes
// the desktop's cached thumbnails ahead of the file manager, on all cores.
// For every picture of a format this program reads, the freedesktop
// thumbnails (normal/, 128 pixels, and large/, 256) are written into the
// thumbnail cache, named by the MD5 of the file's URI, unless they are up to
// date; a picture that cannot be read gets an entry in
// fail/miniaro-VERSION/, so that it is not tried again until it changes.
#pragma once

#include <string>

// The file: URI of an absolute path, every byte but letters, digits,
// "/" and -._~!$&'()*+,:=@ written as %XX, as the desktop names files.
std::string FileUri(const std::string& absolutePath);

// The whole mode; argv[1] is "--fill-cache". Returns the exit status: 0
// done, 1 when a folder could not be read or the cache not written, 2 for
// a usage error, 128 + the signal when interrupted.
int FillCacheMain(int argc, char** argv);
