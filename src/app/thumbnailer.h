// The file managers' thumbnailer: one picture file in, one PNG no larger
// than a given size out, for the formats the desktop's own thumbnailers do
// not read. Runs in the background for the file manager, so it never shows a
// window and never reads the settings file.
#pragma once

#include <string>

#include "app/settings.h"

// The settings of a file-manager thumbnail of at most size pixels on its
// longer side: Lanczos3, no sharpening, PNG.
TJobSettings ThumbnailerJobSettings(int size);

// The thumbnail's size for a source: the longer side becomes size, the other
// keeps the aspect ratio (at least 2 pixels, or 1 where the source has 1); a
// source that fits keeps its size.
void FitThumbnail(int size, int sourceWidth, int sourceHeight, int& width, int& height);

// Loads input and writes its thumbnail as a PNG file to output, replacing it
// atomically: on failure an exception, and output is not created. A file
// whose extension's reader fails is read by the format its first bytes name.
void WriteFileManagerThumbnail(const std::string& input, const std::string& output, int size);

// The whole program: miniaro-thumbnailer -s SIZE INPUT OUTPUT. Errors go to
// standard error; the result is the exit status (0 done, 1 failed, 2 usage).
int ThumbnailerMain(int argc, char** argv);
