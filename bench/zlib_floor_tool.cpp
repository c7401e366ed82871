// The floor for decoding a PNG: zlib's own inflate of the file's image data
// alone (the IDAT chunks concatenated), with no unfiltering and no pixels.
// Prints the best time of a few runs in seconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <zlib.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file.png [runs]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> z;
    for (size_t p = 8; p + 12 <= file.size();) {
        uint32_t n = uint32_t(file[p]) << 24 | file[p + 1] << 16 | file[p + 2] << 8 | file[p + 3];
        if (p + 12 + n > file.size()) break;
        if (std::equal(file.begin() + long(p) + 4, file.begin() + long(p) + 8, "IDAT"))
            z.insert(z.end(), file.begin() + long(p) + 8, file.begin() + long(p) + 8 + n);
        p += 12 + n;
    }
    std::vector<uint8_t> out(1 << 16);
    double best = 1e9;
    uint64_t total = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        z_stream s {};
        inflateInit(&s);
        s.next_in = z.data();
        s.avail_in = uInt(z.size());
        total = 0;
        int ret;
        do {
            s.next_out = out.data();
            s.avail_out = uInt(out.size());
            ret = inflate(&s, Z_NO_FLUSH);
            total += out.size() - s.avail_out;
        } while (ret == Z_OK);
        inflateEnd(&s);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
    }
    std::printf("%.3f s  (%zu compressed bytes -> %llu bytes)\n", best, z.size(), (unsigned long long)total);
    return 0;
}
