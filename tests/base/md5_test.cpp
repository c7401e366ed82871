/*
 * Checks MD5Hex against the RFC 1321 reference digests, and checks that feeding TMD5 through
 * several Update calls gives the same Finish result as one Update over the whole text.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/md5.h"

TEST(MD5, DigestsOfTheReferenceSuite)
{
    // RFC 1321's suite: empty, within one block, the padding boundary
    // (56 and 64 bytes), and several blocks.
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(MD5Hex(text), digest) << text;
}

TEST(MD5, PiecesGiveTheDigestOfTheWhole)
{
    std::string text;
    // Builds 1000 letters stepping by 7 through the alphabet (i=1 gives 'h'), so the blocks are
    // not all alike.
    for (int i = 0; i < 1000; ++i) text += char('a' + i * 7 % 26);
    const std::array<uint8_t, 16> whole = [&] {
        TMD5 md5;
        md5.Update(text.data(), text.size());
        return md5.Finish();
    }();
    // Piece sizes sit on both sides of the 64-byte block and the 56-byte padding point.
    for (size_t piece : {1u, 55u, 63u, 64u, 65u, 300u}) {
        TMD5 md5;
        // The last piece is shortened to what is left, e.g. for 300: 300, 300, 300, 100.
        for (size_t at = 0; at < text.size(); at += piece)
            md5.Update(text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(md5.Finish(), whole) << piece;
    }
}
