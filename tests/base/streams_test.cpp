// File streams buffer small reads and pass large ones straight through; a
// seek must land on the right byte whichever way the bytes before it came.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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

// Temporaries a killed writer left (our naming pattern, for this target,
// older than a minute) go with the next write; nothing else is touched.
TEST(AtomicFileStream, NextWriteRemovesStaleTemporaries)
{
    testing_support::TempDir dir;
    const std::vector<std::string> stale = {".x_th.bmp.67e19323.tmp", ".x_th.bmp.0000ABCD.tmp"};
    const std::vector<std::string> kept = {".x_th.bmp.fresh123.tmp", ".x_th.bmp.1234567.tmp", ".y_th.bmp.67e19323.tmp",
                                           ".x_th.bmp.67e19323.tmp.keep", "x_th.bmp.67e19323.tmp"};
    for (const std::string& n : stale) {
        testing_support::WriteFileBytes(dir / n, {1});
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        utimensat(AT_FDCWD, (dir / n).c_str(), old, 0);
    }
    for (const std::string& n : kept) testing_support::WriteFileBytes(dir / n, {2});
    // ".x_th.bmp.fresh123.tmp" is not hex; make a fresh one of the pattern too.
    testing_support::WriteFileBytes(dir / ".x_th.bmp.0badf00d.tmp", {3});
    {
        TAtomicFileStream s(dir / "x_th.bmp");
        s.WriteBuffer("z", 1);
        s.Commit();
    }
    std::vector<std::string> want = kept;
    want.push_back(".x_th.bmp.0badf00d.tmp");
    want.push_back("x_th.bmp");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Entries(dir.Path()), want);
}

}  // namespace
