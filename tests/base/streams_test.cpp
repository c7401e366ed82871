// File streams buffer small reads and pass large ones straight through; a
// seek must land on the right byte whichever way the bytes before it came.
#include <gtest/gtest.h>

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
