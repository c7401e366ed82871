// Byte streams through which every codec reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class TSeekOrigin { Begin, Current, End };

class TStream {
public:
    virtual ~TStream() = default;

    // Reads up to count bytes; returns how many were read.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Writes count bytes; returns how many were written.
    virtual size_t Write(const void* buffer, size_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size() = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::Begin); }
    // Bytes between the position and the end.
    int64_t Remaining() { return Size() - Position(); }

    // Reads exactly count bytes or raises EReadError "Stream read error".
    void ReadBuffer(void* buffer, size_t count);
    // Writes all bytes or raises EWriteError "Stream write error".
    void WriteBuffer(const void* buffer, size_t count);

    uint8_t ReadByte();
    uint16_t ReadU16LE();
    uint32_t ReadU32LE();
    uint16_t ReadU16BE();
    uint32_t ReadU32BE();
    void WriteU8(uint8_t v) { WriteBuffer(&v, 1); }
    void WriteU16LE(uint16_t v);
    void WriteU32LE(uint32_t v);
    void WriteU16BE(uint16_t v);
    void WriteU32BE(uint32_t v);
};

// A stream over a file descriptor, with a read buffer so that small reads
// stay cheap and large reads go straight into the caller's memory.
class TFileStream : public TStream {
public:
    enum Mode { fmOpenRead, fmCreate };
    // fmOpenRead raises EFOpenError, fmCreate EFCreateError, naming path.
    // fmOpenRead opens only regular files, and never waits for a writer (a
    // named pipe) or a device: anything else is refused with the reason.
    TFileStream(const std::string& path, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    // Writes out buffered bytes. A failed write raises EWriteError naming
    // the file and the system's reason, as every write does.
    void Flush();
    // A file opened for reading: raises EFileStreamError when its size or time of
    // change differ from when it was opened (a download still arriving, a
    // file being rewritten), since what was read may be a mix or cut short.
    void CheckUnchanged();

protected:
    TFileStream() = default;
    // path is the name that messages give.
    void Attach(int fd, const std::string& path)
    {
        fd_ = fd;
        messagePath_ = path;
    }
    int Detach();
    // Raises EWriteError for the file with the reason errno gives.
    [[noreturn]] void WriteFailed(int err) const;

private:
    void DropReadBuffer();
    int fd_ = -1;
    std::string messagePath_;
    int64_t openSize_ = -1;  // for reading: the size and time of change at opening
    int64_t openTime_ = 0;
    int64_t filePos_ = 0;  // position of the descriptor
    std::unique_ptr<uint8_t[]> rbuf_;  // not cleared: only what read() fills is used
    size_t rpos_ = 0, rlen_ = 0;
    std::vector<uint8_t> wbuf_;
    int64_t size_ = -1;
};

// Writes a file atomically: the bytes go to an unnamed file in the target's
// folder (O_TMPFILE), which Commit names ".<name>.<8 hex digits>.tmp" and at
// once renames over the target, so a process killed while writing leaves
// nothing behind. Where the file system has no unnamed files, the temporary
// is named from the start. Without Commit, the temporary file is removed and
// the target is untouched. A name too long for a temporary of that pattern
// is shortened in it. Temporaries of the pattern, whatever their names, older
// than a minute (left by a process killed at the wrong instant, or while
// writing where the file system has no unnamed files) are removed from the
// folder when a file is written there. An existing target the user may not
// write is not replaced: EFCreateError. Errors name the final path, never
// the temporary.
class TAtomicFileStream : public TFileStream {
public:
    explicit TAtomicFileStream(const std::string& path, bool durable = false);
    ~TAtomicFileStream() override;
    void Commit();

private:
    // Opens a new temporary of the pattern with flags; -1 and errno set.
    int OpenNamedTemp();
    // A fresh temporary path of the pattern, within the folder's name limit.
    std::string TempPath(unsigned random) const;
    std::string path_, dir_, name_, temp_;
    bool durable_;
    bool unnamed_ = false;
    bool committed_ = false;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const void* data, size_t size);
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return int64_t(data_.size()); }
    const std::vector<uint8_t>& Data() const { return data_; }
    std::vector<uint8_t>& Data() { return data_; }
    void Clear()
    {
        data_.clear();
        pos_ = 0;
    }
    void LoadFromFile(const std::string& path);

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// Reads the whole of a stream from its position to its end, with a limit on
// the size; raises EOutOfResources when the stream is larger than limit.
std::vector<uint8_t> ReadRemaining(TStream& s, size_t limit);
