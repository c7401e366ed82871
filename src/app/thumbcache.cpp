/*
 * Keeps a thumbnail cache on disk: the normal, large and versioned fail folders, file names from
 * the MD5 of the source's file URI, and PNG tEXt keys recording the source's URI, modification
 * time, size and type. WithTextChunks inserts those keys right after a PNG's header, and
 * FailurePng builds a 1 x 1 transparent PNG carrying them. CacheFileIsCurrent reads the keys back
 * from the start of a cached file and compares URI and MTime. WriteCacheFile writes to a temporary
 * file and renames it over the name, so the name never holds a half-written file.
 */
#include "app/thumbcache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "app/cachefill.h"
#include "base/md5.h"

#ifndef MINIARO_VERSION
#define MINIARO_VERSION "0"
#endif

namespace {
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Creates path as a folder (0700) when it is missing; false when it cannot.
bool MakeFolder(const std::string& path)
{
    // An existing path counts only when it is a folder; otherwise errno is set to ENOTDIR so the
    // caller's message explains it.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// path and every missing folder above it.
bool MakeFolders(const std::string& path)
{
    // The search starts at 1 so a leading slash gives no empty prefix: "/a/b" makes "/a", then
    // "/a/b".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (!MakeFolder(path.substr(0, slash))) return false;
    return MakeFolder(path);
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Retries on a signal; a short write continues from where it stopped, and a write of zero
        // bytes reports EIO so errno is always meaningful.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
}  // namespace

bool PrepareCacheFolders(const std::string& root, TCacheFolders& f, std::string& error)
{
    f.Root = root;
    f.Normal = root + "/normal";
    f.Large = root + "/large";
    // The literals join at compile time: root + "/fail/miniaro-0" when MINIARO_VERSION is not
    // defined.
    f.Fail = root + "/fail/miniaro-" MINIARO_VERSION;
    for (const std::string* folder : {&f.Normal, &f.Large, &f.Fail})
        if (!MakeFolders(*folder) || ::access(folder->c_str(), W_OK | X_OK) != 0) {
            error = "cannot write to the thumbnail cache \"" + *folder + "\": " + std::strerror(errno);
            return false;
        }
    return true;
}

std::string FileUri(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("/-._~!$&'()*+,:=@", c) != nullptr;
        if (plain && c != '\0') {
            uri += char(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

TCacheEntry MakeCacheEntry(const std::string& path, int64_t mtime, int64_t size, const std::string& mime)
{
    TCacheEntry e;
    e.Uri = FileUri(path);
    // The same path always yields the same name, so any change to FileUri's encoding moves every
    // entry.
    e.Name = MD5Hex(e.Uri) + ".png";
    e.MTime = mtime;
    e.Size = size;
    e.Mimetype = mime;
    return e;
}

TTextKeys ThumbnailKeys(const TCacheEntry& e, int width, int height)
{
    TTextKeys keys = {
        {"Thumb::URI", e.Uri},
        {"Thumb::MTime", std::to_string(e.MTime)},
        {"Thumb::Size", std::to_string(e.Size)},
        {"Thumb::Mimetype", e.Mimetype},
    };
    // Size keys are written only when both sides are known (positive).
    if (width > 0 && height > 0) {
        keys.emplace_back("Thumb::Image::Width", std::to_string(width));
        keys.emplace_back("Thumb::Image::Height", std::to_string(height));
    }
    keys.emplace_back("Software", "Miniaro " MINIARO_VERSION);
    return keys;
}

std::vector<uint8_t> WithTextChunks(const std::vector<uint8_t>& png, const TTextKeys& keys)
{
    // The signature and the header chunk (13 bytes of data) come first in
    // every PNG file this program writes.
    constexpr size_t kAfterHeader = 8 + 8 + 13 + 4;
    // 33 bytes: signature 8, length 4, type 4, data 13, CRC 4. Anything else is returned
    // unchanged, without keys.
    if (png.size() < kAfterHeader || std::memcmp(png.data() + 12, "IHDR", 4) != 0 || Be32(png.data() + 8) != 13)
        return png;
    std::vector<uint8_t> out(png.begin(), png.begin() + kAfterHeader);
    for (const auto& [key, text] : keys) {
        std::vector<uint8_t> chunk = {'t', 'E', 'X', 't'};
        chunk.insert(chunk.end(), key.begin(), key.end());
        chunk.push_back(0);
        chunk.insert(chunk.end(), text.begin(), text.end());
        // The length counts key, NUL and text but not the type, while the CRC covers type and
        // data: "Software" with "Miniaro 0" gives length 18.
        PutBe32(out, uint32_t(chunk.size() - 4));
        out.insert(out.end(), chunk.begin(), chunk.end());
        PutBe32(out, uint32_t(crc32(0, chunk.data(), uInt(chunk.size()))));
    }
    out.insert(out.end(), png.begin() + kAfterHeader, png.end());
    return out;
}

std::vector<uint8_t> FailurePng(const TTextKeys& keys)
{
    // 1 x 1, 8-bit grey with alpha, the one pixel transparent.
    std::vector<uint8_t> png(kPngSignature, kPngSignature + 8);
    const auto chunk = [&png](const char* type, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        PutBe32(png, uint32_t(data.size()));
        png.insert(png.end(), body.begin(), body.end());
        PutBe32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
    };
    chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 4, 0, 0, 0});
    const uint8_t row[3] = {0, 0, 0};  // filter type, grey, alpha
    std::vector<uint8_t> deflated(64);
    uLongf size = uLongf(deflated.size());
    // compress2 sets size to the bytes it wrote; 64 bytes is ample for one 3-byte row.
    compress2(deflated.data(), &size, row, sizeof row, 9);
    deflated.resize(size);
    chunk("IDAT", deflated);
    chunk("IEND", {});
    return WithTextChunks(png, keys);
}

TTextKeys TextChunksOf(const uint8_t* b, size_t size)
{
    TTextKeys keys;
    if (size < 8 || std::memcmp(b, kPngSignature, 8) != 0) return keys;
    // Twelve bytes cover length, type and CRC; comparing length with size - at - 12 avoids
    // overflow from adding a huge length.
    for (size_t at = 8; size - at >= 12;) {
        const uint32_t length = Be32(b + at);
        if (length > size - at - 12) break;  // cut off, or beyond what was read
        const uint8_t* type = b + at + 4;
        const uint8_t* data = b + at + 8;
        // Only keys placed before the image data are read, which is where WithTextChunks puts
        // them; a tEXt without a NUL is skipped.
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "tEXt", 4) == 0) {
            const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, length));
            if (nul)
                keys.emplace_back(std::string(reinterpret_cast<const char*>(data), size_t(nul - data)),
                                  std::string(reinterpret_cast<const char*>(nul + 1), size_t(data + length - nul - 1)));
        }
        at += 12 + size_t(length);
    }
    return keys;
}

TTextKeys ReadTextChunks(const std::string& path)
{
    // With O_NOFOLLOW a cached name that is a symbolic link fails to open, yielding no keys and so
    // no current entry.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    // At most 64 KiB is read; a chunk running past that is cut off by the length check in
    // TextChunksOf.
    std::vector<uint8_t> b(64 << 10);
    size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::read(fd, b.data() + got, b.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    return TextChunksOf(b.data(), got);
}

bool CacheFileIsCurrent(const std::string& path, const TCacheEntry& entry)
{
    bool uri = false, mtime = false;
    const std::string wantedTime = std::to_string(entry.MTime);
    // The last occurrence of each key decides; Size and Mimetype are not compared, and MTime is
    // compared as text.
    for (const auto& [key, text] : ReadTextChunks(path)) {
        if (key == "Thumb::URI") uri = text == entry.Uri;
        if (key == "Thumb::MTime") mtime = text == wantedTime;
    }
    return uri && mtime;
}

bool WriteCacheFile(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::string temp = folder + "/" + name + ".XXXXXX";
    // The temporary file sits in the target folder, so the rename stays on one filesystem and
    // replaces the name atomically.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes);
    // err keeps the first failure's errno, since close and unlink may overwrite errno; it is
    // restored for the caller.
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) return true;
    ::unlink(temp.c_str());
    errno = err;
    return false;
}
