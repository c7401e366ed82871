// The files of the desktop's thumbnail cache (the freedesktop thumbnail
// layout): PNG files named by the MD5 of the picture's URI, whose text
// chunks say which file, of which modification time, they show.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TCacheFolders {
    std::string Root;  // .../thumbnails
    std::string Normal, Large;  // the 128 and 256 pixel thumbnails
    std::string Fail;  // fail/miniaro-VERSION: the pictures that could not be read
};

// The folders under root, created where missing (0700, and so are the
// missing folders above root). False with the reason in error when they
// cannot be made or written.
bool PrepareCacheFolders(const std::string& root, TCacheFolders& folders, std::string& error);

// A file's entry in the cache: its name there and the keys it carries.
struct TCacheEntry {
    std::string Uri;  // file:///...
    std::string Name;  // MD5 of the URI, ".png"
    int64_t MTime = 0;  // seconds
    int64_t Size = 0;  // bytes
    std::string Mimetype;
};
TCacheEntry MakeCacheEntry(const std::string& absolutePath, int64_t mtime, int64_t size, const std::string& mime);

using TTextKeys = std::vector<std::pair<std::string, std::string>>;
// The keys a thumbnail of the entry carries; width and height (the
// picture's size) are left out when 0.
TTextKeys ThumbnailKeys(const TCacheEntry& entry, int width = 0, int height = 0);
// The PNG file with a tEXt chunk per key after its header chunk.
std::vector<uint8_t> WithTextChunks(const std::vector<uint8_t>& png, const TTextKeys& keys);
// The PNG file of a failure entry: one transparent pixel with the keys.
std::vector<uint8_t> FailurePng(const TTextKeys& keys);

// The text chunks before the pixel data of a PNG file's first size bytes.
TTextKeys TextChunksOf(const uint8_t* data, size_t size);
// The text chunks before the pixel data of the PNG file at path (at most
// the first 64 KiB are read); empty when it cannot be read or is no PNG.
TTextKeys ReadTextChunks(const std::string& path);
// Whether the cache file at path shows this entry: its Thumb::URI and
// Thumb::MTime are the entry's.
bool CacheFileIsCurrent(const std::string& path, const TCacheEntry& entry);

// Writes bytes to folder/name through a temporary file (0600) in the same
// folder, renamed into place; on failure the temporary is removed and false
// comes back with errno set.
bool WriteCacheFile(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes);
