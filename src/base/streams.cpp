/*
 * Implements the byte streams. TStream builds exact reads and writes and little- and big-endian
 * integers on the virtual Read and Write. TFileStream wraps a descriptor with a 64 KiB read buffer
 * and a write buffer; its logical position is derived from the descriptor position filePos_, the
 * unread part of the read buffer and the pending write bytes. TAtomicFileStream writes through
 * TFileStream into a temporary that Commit links, closes and renames over the target.
 * TMemoryStream keeps everything in a vector.
 */
#include "base/streams.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exceptions.h"

namespace {
// Reads and writes of at least these sizes bypass the buffers and go straight to the system.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;

// Used only to name files in messages; a relative "a.gif" with working folder "/tmp" becomes
// "/tmp/a.gif", and the path is returned unchanged if getcwd fails.
std::string AbsolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return path;
    std::string cwd(buf);
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd + path;
}
}  // namespace

void TStream::ReadBuffer(void* buffer, size_t count)
{
    // A zero count never calls Read or Write, so it cannot fail even at the end of a stream.
    if (count != 0 && Read(buffer, count) != count) throw EReadError(msg::StreamRead);
}

void TStream::WriteBuffer(const void* buffer, size_t count)
{
    if (count != 0 && Write(buffer, count) != count) throw EWriteError(msg::StreamWrite);
}

uint8_t TStream::ReadByte()
{
    uint8_t b;
    ReadBuffer(&b, 1);
    return b;
}
uint16_t TStream::ReadU16LE()
{
    uint8_t b[2];
    ReadBuffer(b, 2);
    // Least significant byte first: the bytes 0x34 0x12 give 0x1234.
    return uint16_t(b[0] | b[1] << 8);
}
uint32_t TStream::ReadU32LE()
{
    uint8_t b[4];
    ReadBuffer(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t TStream::ReadU16BE()
{
    uint8_t b[2];
    ReadBuffer(b, 2);
    // Most significant byte first: the bytes 0x12 0x34 give 0x1234.
    return uint16_t(b[0] << 8 | b[1]);
}
uint32_t TStream::ReadU32BE()
{
    uint8_t b[4];
    ReadBuffer(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
void TStream::WriteU16LE(uint16_t v)
{
    // Splits the value low byte first, the inverse of ReadU16LE.
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    WriteBuffer(b, 2);
}
void TStream::WriteU32LE(uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    WriteBuffer(b, 4);
}
void TStream::WriteU16BE(uint16_t v)
{
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    WriteBuffer(b, 2);
}
void TStream::WriteU32BE(uint32_t v)
{
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    WriteBuffer(b, 4);
}

// ---------------------------------------------------------------- TFileStream

namespace {
// Why a file that opened is no file to read, in the words of the system's
// own messages ("Is a directory").
const char* NotRegularReason(mode_t mode)
{
    if (S_ISDIR(mode)) return strerror(EISDIR);
    if (S_ISFIFO(mode)) return "Is a named pipe, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "Is a device, not a regular file";
    if (S_ISSOCK(mode)) return "Is a socket, not a regular file";
    return "Not a regular file";
}

int64_t ChangeTime(const struct stat& st)
{
    // The modification time in nanoseconds, so two changes within one second still differ.
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

TFileStream::TFileStream(const std::string& path, Mode mode) : messagePath_(path)
{
    // Each failure names the absolute path and the system's reason.
    if (mode == fmOpenRead) {
        // Without O_NONBLOCK, opening a named pipe waits for a writer, and
        // a device may wait for its hardware; for a regular file the flag
        // changes nothing.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) throw EFOpenError(Format(msg::CannotOpenFile, AbsolutePath(path).c_str(), strerror(errno)));
        struct stat st;
        const char* reason = nullptr;
        // fstat works on the opened descriptor, so the file checked is the very file that was
        // opened, even if the name is replaced meanwhile.
        if (fstat(fd_, &st) != 0)
            reason = strerror(errno);
        else if (!S_ISREG(st.st_mode))
            reason = NotRegularReason(st.st_mode);
        // The message is built first, then the descriptor is released, so a refused file leaves no
        // open descriptor behind.
        if (reason) {
            const std::string message = Format(msg::CannotOpenFile, AbsolutePath(path).c_str(), reason);
            ::close(fd_);
            fd_ = -1;
            throw EFOpenError(message);
        }
        // Only a read open records these, so CheckUnchanged has something to compare.
        openSize_ = int64_t(st.st_size);
        openTime_ = ChangeTime(st);
    } else {
        // Creates or truncates the file; the mode 0666 is narrowed by the process umask. openSize_
        // stays -1 here.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw EFCreateError(Format(msg::CannotCreateFile, AbsolutePath(path).c_str(), strerror(errno)));
    }
}

void TFileStream::CheckUnchanged()
{
    struct stat st;
    // Does nothing for a closed stream or a stream not opened for reading, including streams given
    // a descriptor by Attach.
    if (fd_ < 0 || openSize_ < 0) return;
    if (fstat(fd_, &st) == 0 && int64_t(st.st_size) == openSize_ && ChangeTime(st) == openTime_) return;
    throw EFileStreamError(Format(msg::FileChanged, AbsolutePath(messagePath_).c_str()));
}

void TFileStream::WriteFailed(int err) const
{
    // A write that wrote nothing without an error: the device is full.
    throw EWriteError(
        Format(msg::CannotWriteFile, AbsolutePath(messagePath_).c_str(), strerror(err != 0 ? err : ENOSPC)));
}

TFileStream::~TFileStream()
{
    // Pending bytes are written, but an error cannot leave a destructor and is dropped; a caller
    // that must know the outcome calls Flush first.
    if (fd_ >= 0) {
        try {
            Flush();
        } catch (...) { }
        ::close(fd_);
    }
}

int TFileStream::Detach()
{
    // Hands over the descriptor without flushing or closing it; the destructor then leaves it
    // alone, so Commit flushes before detaching.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void TFileStream::DropReadBuffer()
{
    if (rpos_ < rlen_) {
        // Move the descriptor back to the logical position.
        filePos_ = ::lseek(fd_, filePos_ - int64_t(rlen_ - rpos_), SEEK_SET);
    }
    rpos_ = rlen_ = 0;
}

void TFileStream::Flush()
{
    size_t done = 0;
    while (done < wbuf_.size()) {
        ssize_t n = ::write(fd_, wbuf_.data() + done, wbuf_.size() - done);
        // An interrupted call is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            // The buffer is emptied before raising, so a later Flush, such as the destructor's,
            // does not try the same bytes again.
            wbuf_.clear();
            WriteFailed(err);
        }
        done += size_t(n);
        filePos_ += n;
    }
    wbuf_.clear();
}

size_t TFileStream::Read(void* buffer, size_t count)
{
    // Pending writes go out first, so the read sees them and the descriptor position is current.
    if (!wbuf_.empty()) Flush();
    auto* out = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < count) {
        if (rpos_ < rlen_) {
            size_t n = std::min(count - got, rlen_ - rpos_);
            std::memcpy(out + got, rbuf_.get() + rpos_, n);
            rpos_ += n;
            got += n;
            continue;
        }
        size_t want = count - got;
        // A request of 64 KiB or more with an empty buffer reads straight into the caller's
        // memory; smaller ones refill the buffer and loop back to copy from it.
        if (want >= kReadBuffer) {
            // The buffer no longer holds the bytes before the position.
            rpos_ = rlen_ = 0;
            ssize_t n = ::read(fd_, out + got, want);
            if (n < 0 && errno == EINTR) continue;
            // End of file or an error ends the loop; the caller gets the shorter count, and
            // ReadBuffer turns that into EReadError.
            if (n <= 0) break;
            filePos_ += n;
            got += size_t(n);
        } else {
            // The buffer is allocated on the first small read only.
            if (!rbuf_) rbuf_.reset(new uint8_t[kReadBuffer]);
            ssize_t n = ::read(fd_, rbuf_.get(), kReadBuffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filePos_ += n;
            rpos_ = 0;
            rlen_ = size_t(n);
        }
    }
    return got;
}

size_t TFileStream::Write(const void* buffer, size_t count)
{
    // Writing at the logical position requires the descriptor to be moved back over unread
    // buffered bytes first.
    if (rlen_) DropReadBuffer();
    size_ = -1;
    // Example: 60000 bytes pending plus 10000 new exceed 65536, so the pending bytes are flushed
    // and the new ones buffered; this also keeps bytes in order before a large direct write.
    if (wbuf_.size() + count > kWriteBuffer) Flush();
    if (count >= kWriteBuffer) {
        const auto* p = static_cast<const uint8_t*>(buffer);
        size_t done = 0;
        while (done < count) {
            ssize_t n = ::write(fd_, p + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) WriteFailed(n < 0 ? errno : 0);
            done += size_t(n);
            filePos_ += n;
        }
        return done;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    wbuf_.insert(wbuf_.end(), p, p + count);
    return count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // The position the caller sees: filePos_ 100 with a 64-byte buffer read up to 10 gives 100 -
    // 54 = 46; with nothing read and 5 bytes pending it is 105.
    int64_t logical = filePos_ - int64_t(rlen_ - rpos_) + int64_t(wbuf_.size());
    // Position() takes this path, so asking for the position never flushes or calls the system.
    if (origin == TSeekOrigin::Current && offset == 0) return logical;
    if (!wbuf_.empty()) Flush();
    int64_t target = offset;
    if (origin == TSeekOrigin::Current) target = logical + offset;
    if (origin == TSeekOrigin::End) target = Size() + offset;
    // A target before the start is clamped to 0; one past the end is passed on.
    if (target < 0) target = 0;
    // Stay inside the read buffer when possible.
    int64_t bufStart = filePos_ - int64_t(rlen_);
    // Example: filePos_ 100 and rlen_ 64 give bufStart 36; a seek to 50 just sets rpos_ to 14
    // without a system call.
    if (rlen_ && target >= bufStart && target <= filePos_) {
        rpos_ = size_t(target - bufStart);
        return target;
    }
    rpos_ = rlen_ = 0;
    filePos_ = ::lseek(fd_, target, SEEK_SET);
    return filePos_;
}

int64_t TFileStream::Size()
{
    // Pending bytes are flushed so the reported size includes them; a failing fstat reports 0.
    if (!wbuf_.empty()) Flush();
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    return int64_t(st.st_size);
}

// ---------------------------------------------------------- TAtomicFileStream

namespace {

// ".<name>.<8 hex digits>.tmp": the temporaries this class names, whatever
// the name.
bool IsOurTemp(const std::string& entry)
{
    const size_t n = entry.size();
    // Example of the shortest match, 15 characters: ".a.0123abcd.tmp", with a dot at n - 13, eight
    // hex digits from n - 12 and ".tmp" at the end.
    if (n < 15 || entry[0] != '.' || entry[n - 13] != '.' || entry.compare(n - 4, 4, ".tmp") != 0) return false;
    for (size_t i = n - 12; i < n - 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// Removes the user's temporaries of the pattern left behind in the folder by
// killed writers; a minute's grace keeps a writer that is writing or naming
// its file right now safe.
void RemoveStaleTemps(const std::string& dir)
{
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    const time_t now = ::time(nullptr);
    const uid_t user = ::geteuid();
    while (dirent* e = ::readdir(d)) {
        // DT_UNKNOWN is let through because some file systems do not fill the type; fstatat below
        // decides.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        std::string entry = e->d_name;
        if (!IsOurTemp(entry)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW keeps a link from being followed, and only the user's own regular
        // files untouched for over 60 seconds are removed.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == user && now - st.st_mtime > 60)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// An existing file the user may not write is not replaced, though the
// rename would succeed (it needs only the folder's write permission). A file
// without any write permission counts as read-only even for a user whom the
// system lets write everything.
bool IsReadOnlyFile(const std::string& path)
{
    struct stat st;
    // A missing or non-regular target counts as writable, so creating a new file goes ahead.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

}  // namespace

TAtomicFileStream::TAtomicFileStream(const std::string& path, bool durable) : path_(path), durable_(durable)
{
    // dir_ keeps its trailing slash, so TempPath can prefix it directly; an empty dir_ means the
    // working folder.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name_ = path;
    } else {
        dir_ = path.substr(0, slash + 1);
        name_ = path.substr(slash + 1);
    }
    if (IsReadOnlyFile(path))
        throw EFCreateError(Format(msg::CannotCreateFile, AbsolutePath(path).c_str(), strerror(EACCES)));
    RemoveStaleTemps(dir_);
    // O_TMPFILE creates a file with no name in the folder; it disappears on close unless Commit
    // links it.
    int fd = ::open(dir_.empty() ? "." : dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // errno is saved at once because the calls that follow may change it.
    int err = errno;
    if (fd >= 0) {
        unnamed_ = true;
    } else if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT) {
        // No unnamed files here (or the folder is missing, which the named
        // open below reports).
        fd = OpenNamedTemp();
        err = errno;
    }
    if (fd < 0) {
        // Reported under the target's name, not the temporary one's.
        throw EFCreateError(Format(msg::CannotCreateFile, AbsolutePath(path).c_str(), strerror(err)));
    }
    // The stream writes to the temporary, but its messages name the target.
    Attach(fd, path);
}

std::string TAtomicFileStream::TempPath(unsigned random) const
{
    char suffix[16];
    // The suffix is always 13 characters: a dot, eight hex digits and ".tmp".
    snprintf(suffix, sizeof suffix, ".%08x.tmp", random);
    // ".", the name and the suffix; a name too long for that keeps its
    // beginning, cut between two UTF-8 characters. The temporary is still
    // unique by its digits and recognised by its pattern.
    long limit = ::pathconf(dir_.empty() ? "." : dir_.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    // Example: a limit of 255 leaves 255 - 14 = 241 bytes for the name, and at least 1 is always
    // kept.
    const size_t room = size_t(std::max(limit - long(1 + std::strlen(suffix)), 1L));
    size_t keep = name_.size();
    if (keep > room) {
        keep = room;
        while (keep > 1 && (static_cast<unsigned char>(name_[keep]) & 0xC0) == 0x80) --keep;
    }
    return dir_ + "." + name_.substr(0, keep) + suffix;
}

int TAtomicFileStream::OpenNamedTemp()
{
    std::random_device rd;
    int fd = -1;
    // Up to 20 random names are tried.
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        temp_ = TempPath(unsigned(rd()));
        // O_EXCL refuses an existing name, so another writer's temporary is never opened.
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is retried; any other error stops with errno left for the caller.
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

TAtomicFileStream::~TAtomicFileStream()
{
    // Without Commit the descriptor is closed and a named temporary removed; an unnamed one
    // vanishes on close. After Commit the descriptor is already detached and nothing is done.
    if (!committed_) {
        int fd = Detach();
        if (fd >= 0) ::close(fd);
        if (!unnamed_ && !temp_.empty()) ::unlink(temp_.c_str());
    }
}

void TAtomicFileStream::Commit()
{
    // Everything buffered must be in the file before fsync, linking and rename.
    Flush();
    int fd = Detach();
    int err = 0;
    // A replaced file keeps its permissions.
    struct stat existing;
    // Only the permission bits are copied, and only from an existing regular target; a new target
    // keeps the mode the temporary was created with.
    if (::stat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) fchmod(fd, existing.st_mode & 07777);
    // With durable set, a failed fsync skips the linking; close and WriteFailed follow, and the
    // unnamed file disappears.
    if (durable_ && fsync(fd) != 0) err = errno;
    if (!err && unnamed_) {
        // The complete file gets its name only now, just before the rename.
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        std::random_device rd;
        int linked = -1;
        for (int attempt = 0; attempt < 20 && linked != 0; ++attempt) {
            temp_ = TempPath(unsigned(rd()));
            // Through the /proc link, AT_SYMLINK_FOLLOW gives the open unnamed file a name in the
            // folder; a taken name is retried as in OpenNamedTemp.
            linked = ::linkat(AT_FDCWD, proc, AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW);
            err = errno;
            if (linked != 0 && err != EEXIST) break;
        }
        if (linked != 0) {
            // With temp_ cleared and the descriptor closed here, the destructor finds nothing to
            // close or remove.
            temp_.clear();
            ::close(fd);
            throw EFCreateError(Format(msg::CannotCreateFile, AbsolutePath(path_).c_str(), strerror(err)));
        }
        err = 0;
        unnamed_ = false;  // from here on a failure removes the named file
    }
    // Some file systems (NFS, quotas) report a full disk only when the file
    // is closed.
    if (::close(fd) != 0 && !err) err = errno;
    // On any failure the named temporary is left for the destructor to remove, since committed_ is
    // still false.
    if (err) WriteFailed(err);
    // rename replaces the target in one step, so readers see either the old file or the complete
    // new one.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        err = errno;
        throw EFCreateError(Format(msg::CannotCreateFile, AbsolutePath(path_).c_str(), strerror(err)));
    }
    // Set only after a successful rename, so the destructor leaves the renamed file alone.
    committed_ = true;
}

// -------------------------------------------------------------- TMemoryStream

TMemoryStream::TMemoryStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)
{ }

size_t TMemoryStream::Read(void* buffer, size_t count)
{
    // The position may lie past the end after Seek; reading there gives 0.
    if (pos_ >= data_.size()) return 0;
    size_t n = std::min(count, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count)
{
    // Writing past the end grows the vector with zero bytes: pos_ 10 in a 4-byte stream, writing 2
    // bytes, gives 12 bytes with bytes 4 to 9 zero.
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    std::memcpy(data_.data() + pos_, buffer, count);
    pos_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = origin == TSeekOrigin::Begin ? 0
        : origin == TSeekOrigin::Current        ? int64_t(pos_)
                                                : int64_t(data_.size());
    int64_t target = base + offset;
    // Negative targets clamp to 0; there is no upper clamp.
    if (target < 0) target = 0;
    pos_ = size_t(target);
    return target;
}

void TMemoryStream::LoadFromFile(const std::string& path)
{
    TFileStream f(path, TFileStream::fmOpenRead);
    // Files over 2 GiB raise EOutOfResources; the file stream closes when the function returns.
    data_ = ReadRemaining(f, size_t(1) << 31);
    pos_ = 0;
}

std::vector<uint8_t> ReadRemaining(TStream& s, size_t limit)
{
    int64_t left = s.Remaining();
    // An empty stream or a position at or past its end gives an empty vector.
    if (left <= 0) return {};
    if (uint64_t(left) > limit) throw EOutOfResources(msg::OutOfResources);
    std::vector<uint8_t> out(static_cast<size_t>(left));
    size_t got = s.Read(out.data(), out.size());
    // Trims to what Read delivered, so a file that shrank gives fewer bytes instead of trailing
    // zeros.
    out.resize(got);
    return out;
}
