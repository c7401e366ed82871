#include "app/thumbnailer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/cachefill.h"
#include "app/formats.h"
#include "app/job.h"
#include "base/exceptions.h"
#include "base/mathutil.h"
#include "base/streams.h"
#include "codecs/png/pngimage.h"
#include "imaging/resample.h"
#include "picture/bitmap.h"
#include "picture/icon.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/system.h"
#include "readers/rastergraphic.h"

namespace {
// Larger than any size a file manager asks for (1024 is the largest
// standard one); a typo cannot ask for a gigantic picture.
constexpr int kMaxThumbnailSize = 4096;

void Usage()
{
    std::fprintf(stderr,
                 "usage: miniaro-thumbnailer -s SIZE INPUT OUTPUT\n"
                 "       miniaro-thumbnailer --fill-cache [--recursive] [-j JOBS] FOLDER...\n");
}
}  // namespace

TJobSettings ThumbnailerJobSettings(int size)
{
    TJobSettings s;
    s.Wide = size;
    s.Sizing = 0;
    s.FixedSize = 0;
    s.Filter = int(TResampleFilter::Lanczos3);
    s.Sharpen = false;
    s.Clip = false;
    s.TYPE = 3;
    s.PNGComp = 6;
    // JPEG photos decoded at a reduced size that still keeps twice the
    // thumbnail's: a file manager asks for many thumbnails at once.
    s.Draft = true;
    return s;
}

void FitThumbnail(int size, int sw, int sh, int& width, int& height)
{
    if (sw <= size && sh <= size) {
        width = sw;
        height = sh;
        return;
    }
    if (sw >= sh) {
        width = size;
        height = MulDiv(sh, size, sw);
    } else {
        height = size;
        width = MulDiv(sw, size, sh);
    }
    // At least two pixels where the source has them: the resampler cannot
    // shrink a side of several pixels to one.
    width = std::max(width, std::min(sw, 2));
    height = std::max(height, std::min(sh, 2));
}

namespace {
// The class the file's content names, when it is not the one its extension
// names (a download saved as .jpg that is a PNG), or nullptr.
const TGraphicClass* ClassByContent(const std::string& path)
{
    const TGraphicClass* cls = nullptr;
    try {
        TFileStream stream(path, TFileStream::fmOpenRead);
        cls = ClassForContent(stream);
    } catch (const std::exception&) {
        return nullptr;
    }
    return cls == TFileFormatsList::Instance().FindClassByExtension(FileExtension(path)) ? nullptr : cls;
}

// Writes bytes into the file at path in place: the same file (inode) is
// truncated and rewritten, or created when there is none. A file manager
// such as tumbler creates the output itself, keeps it open and reads that
// open file once the thumbnailer has ended, so a file renamed over it would
// never be seen. The bytes are complete before the file is touched; should
// the write itself fail, the file is left empty (or removed when this call
// created it), never holding half a PNG.
void WriteInPlace(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw EFCreateError(Format(msg::CannotCreateFile, path.c_str(), std::strerror(errno)));
    int err = 0;
    struct stat st { };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && ::ftruncate(fd, 0) != 0) err = errno;
    for (size_t done = 0; !err && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += size_t(n);
    }
    if (!err) {
        if (::close(fd) == 0) return;
        err = errno;
        if (regular && ::truncate(path.c_str(), 0) != 0) { }
    } else {
        if (regular && ::ftruncate(fd, 0) != 0) { }
        ::close(fd);
    }
    if (!existed) ::unlink(path.c_str());
    throw EWriteError(Format(msg::CannotWriteFile, path.c_str(), std::strerror(err)));
}
}  // namespace

namespace {
// The size of the thumbnail of at most size pixels of a source of w x h
// pixels. An icon smaller than that is scaled up to it: a file manager
// shows it as a whole picture, not as the display's 32 x 32 icon.
void ThumbnailSize(int size, int w, int h, bool icon, int& width, int& height)
{
    if (icon && w > 0 && h > 0 && w < size && h < size) {
        FitThumbnail(size, w * size, h * size, width, height);
    } else {
        FitThumbnail(size, w, h, width, height);
    }
}
}  // namespace

void LoadThumbnailSource(const std::string& input, int size, TThumbnailSource& src)
{
    const TJobSettings s = ThumbnailerJobSettings(size);
    // An icon gives its entry nearest the size asked, at its own size, and
    // is scaled to that size, up as well as down.
    const auto loaded = [&src, size](TGraphic& g) {
        auto* ico = dynamic_cast<TIcon*>(&g);
        src.Icon = ico != nullptr;
        if (ico) {
            ico->SetThumbnailSize(size);
            ico->Prepare();  // the chosen entry's own size from here on
        }
    };
    const TSizeRule rule = [&src, size](int w, int h, TBitmap& t) {
        src.Width = w;
        src.Height = h;
        int width = 0, height = 0;
        ThumbnailSize(size, w, h, src.Icon, width, height);
        t.SetSize(width, height);
    };
    TBitmap target;
    src.Bitmap = nullptr;
    src.Fixes.AutoRotate = s.AutoRotate;
    src.Fixes.ColorProfiles = s.ColorProfiles;
    try {
        src.Bitmap = &LoadSource(input, src.Picture, s.Draft, rule, target, src.Fixes, nullptr, loaded);
    } catch (const std::exception&) {
        // A file manager shows files of any name: when the extension's
        // reader fails and the content is another format, read that. The
        // first error is the one reported when that fails too.
        const TGraphicClass* cls = ClassByContent(input);
        if (!cls) throw;
        try {
            src.Bitmap = &LoadSource(input, src.Picture, s.Draft, rule, target, src.Fixes, cls, loaded);
        } catch (const std::exception&) { }
        if (!src.Bitmap) throw;
    }
}

std::vector<uint8_t> EncodeThumbnail(TThumbnailSource& src, int size)
{
    const TJobSettings s = ThumbnailerJobSettings(size);
    int width = 0, height = 0;
    ThumbnailSize(size, src.Width, src.Height, src.Icon, width, height);
    TBitmap target;
    target.SetPixelEncoding(pe24Bit);
    target.SetSize(width, height);
    target.SetTransparent(src.Bitmap->Transparent());
    ResampleThumbnail(*src.Bitmap, target, TResampleFilter(s.Filter), src.Fixes);

    // Written like the program's PNG thumbnails.
    TPNGObject png;
    png.SetTransparentColor(target.TransparentColor());
    png.CompressionLevel = s.PNGComp;
    png.CopyPicture(&target);
    TMemoryStream bytes;
    png.SaveToStream(bytes);
    return bytes.Data();
}

void WriteFileManagerThumbnail(const std::string& input, const std::string& output, int size)
{
    std::vector<uint8_t> bytes;
    {
        TThumbnailSource src;
        LoadThumbnailSource(input, size, src);
        bytes = EncodeThumbnail(src, size);
    }
    // Complete in memory first, then written into the output file in place
    // (see WriteInPlace).
    WriteInPlace(output, bytes);
}

int ThumbnailerMain(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--fill-cache") == 0) return FillCacheMain(argc, argv);
    int size = 0;
    if (argc != 5 || std::strcmp(argv[1], "-s") != 0) {
        Usage();
        return 2;
    }
    {
        const char* p = argv[2];
        long value = 0;
        for (; *p >= '0' && *p <= '9' && value <= kMaxThumbnailSize; ++p) value = value * 10 + (*p - '0');
        if (*p != '\0' || p == argv[2] || value < 1 || value > kMaxThumbnailSize) {
            std::fprintf(stderr, "miniaro-thumbnailer: the size must be 1 to %d, not \"%s\"\n", kMaxThumbnailSize,
                         argv[2]);
            return 2;
        }
        size = int(value);
    }
    // No window ever: the file manager runs this unseen, perhaps in a
    // sandbox without a display. Whatever a reader would show goes to
    // standard error.
    SetMessageSink([](const std::string&, const std::string& text) {
        std::fprintf(stderr, "miniaro-thumbnailer: %s\n", text.c_str());
    });
    SetReaderWarningHandler(ShowMessageBox);
    RegisterPictureFormats();
    int status = 0;
    try {
        WriteFileManagerThumbnail(argv[3], argv[4], size);
    } catch (const EFileStreamError& e) {
        // The messages of files that cannot be opened, created or written
        // name the file themselves (the input or the output).
        std::fprintf(stderr, "miniaro-thumbnailer: %s\n", e.what());
        status = 1;
    } catch (const EWriteError& e) {
        std::fprintf(stderr, "miniaro-thumbnailer: %s\n", e.what());
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "miniaro-thumbnailer: %s: %s\n", argv[3], e.what());
        status = 1;
    }
    UnregisterPictureFormats();
    return status;
}
