// The file managers' thumbnailer: one picture file in, one PNG no larger
// than a given size out, for the formats the desktop's own thumbnailers do
// not read. Runs in the background for the file manager, so it never shows a
// window and never reads the settings file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/job.h"
#include "app/settings.h"
#include "picture/picture.h"

// The settings of a file-manager thumbnail of at most size pixels on its
// longer side: Lanczos3, no sharpening, PNG.
TJobSettings ThumbnailerJobSettings(int size);

// The thumbnail's size for a source: the longer side becomes size, the other
// keeps the aspect ratio (at least 2 pixels, or 1 where the source has 1); a
// source that fits keeps its size.
void FitThumbnail(int size, int sourceWidth, int sourceHeight, int& width, int& height);

// A picture loaded once for thumbnails of one or more sizes.
struct TThumbnailSource {
    TPicture Picture;
    TBitmap* Bitmap = nullptr;  // the 24-bit source, owned by Picture
    TPhotoFixes Fixes;
    // The picture's size as shown (turned), or the chosen icon entry's.
    int Width = 0, Height = 0;
    bool Icon = false;
};
// Loads input for thumbnails of at most size pixels, the largest size that
// will be asked of it (a JPEG is decoded reduced, keeping twice that size;
// an icon gives its entry nearest that size). A file whose extension's
// reader fails is read by the format its first bytes name.
void LoadThumbnailSource(const std::string& input, int size, TThumbnailSource& source);
// The PNG file of the thumbnail of at most size pixels (no more than the
// size the source was loaded for).
std::vector<uint8_t> EncodeThumbnail(TThumbnailSource& source, int size);

// Loads input and writes its thumbnail as a PNG file to output. The PNG is
// complete in memory before output is touched, then written into the file
// in place (the file managers keep it open and read it back); on failure an
// exception, and output holds no part of a PNG. A file whose extension's
// reader fails is read by the format its first bytes name.
void WriteFileManagerThumbnail(const std::string& input, const std::string& output, int size);

// The whole program: miniaro-thumbnailer -s SIZE INPUT OUTPUT. Errors go to
// standard error; the result is the exit status (0 done, 1 failed, 2 usage).
int ThumbnailerMain(int argc, char** argv);
