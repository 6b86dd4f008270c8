/*
 * Checks the project's own MD5 routines, whose digests are those of the system rather than
 * standard MD5, against fixed uppercase hex digests. patternBytes and digestInPieces feed
 * repeatable data through Init, Update and Final, so block boundaries, split updates, text ending
 * at a zero byte, Cyrillic text taken as code page 1251 and the wiping of the context can each be
 * checked.
 */
#include "update/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> patternBytes(std::size_t length)
{
    std::vector<unsigned char> bytes(length);
    // Byte i is (7i + 1) modulo 251, so bytes 0 to 3 are 1, 8, 15 and 22.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 1) % 251);
    return bytes;
}

std::string hexOf(const unsigned char digest[16])
{
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        // High nibble first, then low, giving two uppercase digits per byte.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string digestInPieces(const std::vector<unsigned char>& bytes, std::size_t piece)
{
    kv::Md5Context ctx;
    kv::Md5Init(ctx);
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece)
        kv::Md5Update(ctx, bytes.data() + pos, std::min(piece, bytes.size() - pos));
    unsigned char digest[16];
    kv::Md5Final(ctx, digest);
    return hexOf(digest);
}

TEST(Md5, DigestsOfTheSystemNotOfStandardMd5)
{
    EXPECT_EQ(kv::Md5HexDigest(""), "B4463A5E1729721822DDAF8FF9762707");
    EXPECT_EQ(kv::Md5HexDigest("abc"), "390486D8D565733445FE147594AB8CEC");
}

// Reference digests from an independent implementation of the same rules.
// 55 bytes fit one block with padding, 56 to 63 need a second one, 64 and 65
// fill one data block and pad in the next.
TEST(Md5, BlockBoundaries)
{
    const struct {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {55, "A8EB1A944564324F74332BF8E21B083D"}, {56, "9540BCA39894CFA6BDE1D253E01DD980"},
        {63, "21442EA51FA9261AC2DEFAFD9F721B4E"}, {64, "DBEF0F0724C107697FE8CA34DBBC42AC"},
        {65, "189FFC4141D1BA49E26DB8F2996D2FE7"}, {1000, "336C23710FA62E0B2547EFD9E836FA7A"},
    };
    for (const auto& c : cases) {
        const auto bytes = patternBytes(c.length);
        // A piece one byte longer than the data sends it all in a single update.
        EXPECT_EQ(digestInPieces(bytes, bytes.size() + 1), c.digest) << c.length << " bytes";
    }
}

TEST(Md5, SeveralUpdatesEqualOne)
{
    const auto bytes = patternBytes(1000);
    const std::string whole = digestInPieces(bytes, bytes.size());
    // Piece sizes straddle the 64-byte block, so buffered partial blocks are joined across
    // updates.
    for (std::size_t piece : {1, 3, 55, 63, 64, 65, 127})
        EXPECT_EQ(digestInPieces(bytes, piece), whole) << "pieces of " << piece;
}

TEST(Md5, TextEndsAtItsFirstZeroByte)
{
    // The explicit length 7 keeps the zero byte in the string, yet the digest equals that of
    // "abc".
    EXPECT_EQ(kv::Md5HexDigest(std::string("abc\0def", 7)), kv::Md5HexDigest("abc"));
}

TEST(Md5, CyrillicCountsAsItsCodePage1251Byte)
{
    // "Пароль" typed as UTF-8 is digested as its six code page 1251 bytes.
    EXPECT_EQ(kv::Md5HexDigestOfText("Пароль"), "AEE84A7D1B9D5DCE0384C0AE41193826");
    EXPECT_NE(kv::Md5HexDigest("Пароль"), "AEE84A7D1B9D5DCE0384C0AE41193826");
}

TEST(Md5, FinalWipesTheContext)
{
    kv::Md5Context ctx;
    kv::Md5Init(ctx);
    kv::Md5Update(ctx, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char digest[16];
    kv::Md5Final(ctx, digest);
    const kv::Md5Context zero{};
    // Final leaves every byte of the context equal to a value-initialized context.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

}  // namespace
