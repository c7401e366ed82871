// File streams buffer small reads and pass large ones straight through; a
// seek must land on the right byte whichever way the bytes before it came.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/exceptions.h"
#include "base/streams.h"
#include "testsupport.h"

namespace {

TEST(FileStream, SeekBackAfterReadsOfEverySize)
{
    testing_support::TempDir dir;
    std::string path = dir / "data.bin";
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    testing_support::WriteFileBytes(path, data);

    TFileStream s(path, TFileStream::fmOpenRead);
    std::vector<uint8_t> buf(200000);
    // A small read fills the buffer, the rest of it is used up, then a large
    // read goes around it.
    const size_t reads[] = {10, 65526, 100000};
    size_t pos = 0;
    for (size_t n : reads) {
        ASSERT_EQ(s.Read(buf.data(), n), n);
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + long(n), data.begin() + long(pos)));
        pos += n;
    }
    for (int64_t back : {1000, 1, 70000, 0}) {
        s.Seek(-back, TSeekOrigin::Current);
        uint8_t b = 0;
        ASSERT_EQ(s.Read(&b, 1), 1u);
        EXPECT_EQ(b, data[pos - size_t(back)]) << "back " << back;
        pos = pos - size_t(back) + 1;
    }
}

}  // namespace

namespace {

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// While an output is written nothing of it has a name (where the file system
// has unnamed files), so a killed job leaves nothing; a commit leaves the
// target alone, an abandoned write leaves nothing at all.
TEST(AtomicFileStream, UnnamedWhileWritingNamedOnlyWhenComplete)
{
    testing_support::TempDir dir;
    int probe = open(dir.Path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) GTEST_SKIP() << "no unnamed files on this file system";
    close(probe);
    const std::string target = dir / "x_th.bmp";
    {
        TAtomicFileStream s(target);
        s.WriteBuffer("abc", 3);
        s.Flush();
        EXPECT_TRUE(Entries(dir.Path()).empty());
        s.Commit();
    }
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string> {"x_th.bmp"});
    EXPECT_EQ(testing_support::ReadFileBytes(target), (std::vector<uint8_t> {'a', 'b', 'c'}));
    {
        TAtomicFileStream s(target);
        s.WriteBuffer("never", 5);
    }
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string> {"x_th.bmp"});
    EXPECT_EQ(testing_support::ReadFileBytes(target).size(), 3u);
}

// Temporaries killed writers left (our naming pattern, whatever the name,
// older than a minute) go with the next write into the folder; nothing else
// is touched.
TEST(AtomicFileStream, NextWriteRemovesStaleTemporaries)
{
    testing_support::TempDir dir;
    const std::vector<std::string> stale = {".x_th.bmp.67e19323.tmp", ".x_th.bmp.0000ABCD.tmp",
                                            ".other photo_th.png.89abcdef.tmp", ".a.01234567.tmp"};
    const std::vector<std::string> kept = {
        ".x_th.bmp.fresh123.tmp", ".x_th.bmp.1234567.tmp", ".x_th.bmp.67e19323.tmp.keep",
        "x_th.bmp.67e19323.tmp",  "..01234567.tmp",        ".notes.txt",
        ".y.0123456g.tmp"};
    auto age = [&](const std::string& n) {
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        utimensat(AT_FDCWD, (dir / n).c_str(), old, 0);
    };
    for (const std::string& n : stale) {
        testing_support::WriteFileBytes(dir / n, {1});
        age(n);
    }
    for (const std::string& n : kept) {
        testing_support::WriteFileBytes(dir / n, {2});
        age(n);
    }
    // A folder of the pattern is no temporary of ours either.
    mkdir((dir / ".z.76543210.tmp").c_str(), 0755);
    age(".z.76543210.tmp");
    // ".x_th.bmp.fresh123.tmp" is not hex; make a fresh one of the pattern too.
    testing_support::WriteFileBytes(dir / ".x_th.bmp.0badf00d.tmp", {3});
    {
        TAtomicFileStream s(dir / "x_th.bmp");
        s.WriteBuffer("z", 1);
        s.Commit();
    }
    std::vector<std::string> want = kept;
    want.push_back(".x_th.bmp.0badf00d.tmp");
    want.push_back(".z.76543210.tmp");
    want.push_back("x_th.bmp");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Entries(dir.Path()), want);
}

// Names up to the longest the file system takes (255 bytes) are written,
// although ".<name>.<8 hex digits>.tmp" is 14 bytes longer: the temporary's
// name is shortened, between two UTF-8 characters.
TEST(AtomicFileStream, WritesNamesOfTheLongestLength)
{
    testing_support::TempDir dir;
    const std::string e = "\xC3\xA9";  // é, two bytes
    std::string accents;
    while (accents.size() < 254) accents += e;
    const std::vector<std::string> names = {std::string(241, 'a'), std::string(242, 'b'), std::string(250, 'c'),
                                            std::string(255, 'd'), accents + "x"};
    for (const std::string& name : names) {
        ASSERT_LE(name.size(), 255u);
        {
            TAtomicFileStream s(dir / name);
            s.WriteBuffer("abc", 3);
            s.Commit();
        }
        EXPECT_EQ(testing_support::ReadFileBytes(dir / name).size(), 3u) << name.size() << " bytes";
    }
    EXPECT_EQ(Entries(dir.Path()).size(), names.size());
}

// An existing file the user may not write is not replaced, though the
// folder would let a rename replace it: refused like a file that cannot be
// created.
TEST(AtomicFileStream, LeavesReadOnlyFilesAlone)
{
    testing_support::TempDir dir;
    const std::string target = dir / "photo_th.bmp";
    testing_support::WriteFileBytes(target, {1, 2});
    chmod(target.c_str(), 0444);
    try {
        TAtomicFileStream s(target);
        s.WriteBuffer("abc", 3);
        s.Commit();
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + target + "\". Permission denied");
    }
    EXPECT_EQ(testing_support::ReadFileBytes(target), (std::vector<uint8_t> {1, 2}));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string> {"photo_th.bmp"});
}

// A failed write names the file and the system's reason.
TEST(FileStream, WriteFailuresNameTheFileAndTheReason)
{
    if (!testing_support::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::vector<uint8_t> big(200000, 7);
    const std::vector<std::pair<const char*, std::function<void(TFileStream&)>>> writes = {
        {"small, flushed",
         [](TFileStream& s) {
             s.WriteBuffer("abc", 3);
             s.Flush();
         }},
        {"large", [&](TFileStream& s) { s.WriteBuffer(big.data(), big.size()); }},
    };
    for (const auto& [what, write] : writes) {
        TFileStream s("/dev/full", TFileStream::fmCreate);
        try {
            write(s);
            ADD_FAILURE() << what << ": no error";
        } catch (const EWriteError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write file \"/dev/full\". No space left on device") << what;
        }
    }
}

// Opening for reading never waits (a named pipe without a writer would
// block open for ever) and takes only regular files.
TEST(FileStream, RefusesWhatIsNoRegularFile)
{
    testing_support::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    mkdir((dir / "folder.bmp").c_str(), 0755);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir / "socket.png";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "pipe.jpg", "Is a named pipe, not a regular file"},
        {"/dev/null", "Is a device, not a regular file"},
        {sockPath, "No such device or address"},  // a socket cannot be opened at all
        {dir / "folder.bmp", "Is a directory"},
        {dir / "missing.bmp", "No such file or directory"},
    };
    alarm(20);  // a blocking open ends the test rather than hang it
    for (const auto& [path, reason] : cases) {
        try {
            TFileStream s(path, TFileStream::fmOpenRead);
            ADD_FAILURE() << path << " opened";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + path + "\". " + reason);
        }
    }
    alarm(0);
    close(sock);
}

// A file that changes while it is read (a download still arriving) is
// reported, since what was read may be cut short or mixed.
TEST(FileStream, TellsAFileThatChangedWhileItWasRead)
{
    testing_support::TempDir dir;
    const std::string path = dir / "growing.bmp";
    testing_support::WriteFileBytes(path, std::vector<uint8_t>(1000, 1));
    TFileStream s(path, TFileStream::fmOpenRead);
    uint8_t buf[100];
    s.ReadBuffer(buf, sizeof buf);
    EXPECT_NO_THROW(s.CheckUnchanged());
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, buf, sizeof buf), ssize_t(sizeof buf));
    close(fd);
    try {
        s.CheckUnchanged();
        ADD_FAILURE() << "no error";
    } catch (const EFileStreamError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The file \"" + path + "\" changed while it was being read. Try again once it is complete");
    }
}

}  // namespace
