#include "update/md5.h"

#include "core/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kv {
namespace {

// v << s OR v >> (32 - s) with the right shift arithmetic, as in the system.
std::uint32_t rotate(std::uint32_t v, int s)
{
    const auto sign = static_cast<std::int32_t>(v);
    const auto arithmeticRight = static_cast<std::uint32_t>(sign >> (32 - s));
    return (v << s) | arithmeticRight;
}

std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | (z == 0 ? 1u : 0u)); }

struct Constants {
    std::uint32_t t[64];
    Constants()
    {
        for (int i = 0; i < 64; ++i)
            t[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

const int Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

int messageWord(int step)
{
    const int round = step / 16;
    const int i = step % 16;
    switch (round) {
    case 0: return i;
    case 1: return (1 + 5 * i) % 16;
    case 2: return (5 + 3 * i) % 16;
    default: return (7 * i) % 16;
    }
}

void storeLittleEndian(unsigned char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void Md5Init(Md5Context& ctx)
{
    std::memset(&ctx, 0, sizeof ctx);
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xEFCDAB89;
    ctx.state[2] = 0x98BADCFE;
    ctx.state[3] = 0x10325476;
}

void Md5Transform(Md5Context& ctx)
{
    static const Constants constants;
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const unsigned char* p = ctx.buffer + 4 * i;
        x[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    std::uint32_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
    for (int step = 0; step < 64; ++step) {
        const int round = step / 16;
        std::uint32_t f = 0;
        switch (round) {
        case 0: f = F(b, c, d); break;
        case 1: f = G(b, c, d); break;
        case 2: f = H(b, c, d); break;
        default: f = I(b, c, d); break;
        }
        const std::uint32_t rotated =
            rotate(a + f + x[messageWord(step)] + constants.t[step], Shifts[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    ctx.state[0] += a;
    ctx.state[1] += b;
    ctx.state[2] += c;
    ctx.state[3] += d;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
    ctx.buffered = 0;
}

void Md5Update(Md5Context& ctx, const unsigned char* bytes, std::size_t length)
{
    const auto low = static_cast<std::uint32_t>(length << 3);
    ctx.count_hi += static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) >> 29);
    ctx.count_lo += low;
    if (ctx.count_lo < low) ++ctx.count_hi;

    while (length > 0) {
        const std::size_t space = 64 - static_cast<std::size_t>(ctx.buffered);
        if (length < space) {
            std::memcpy(ctx.buffer + ctx.buffered, bytes, length);
            ctx.buffered += static_cast<std::int32_t>(length);
            return;
        }
        std::memcpy(ctx.buffer + ctx.buffered, bytes, space);
        Md5Transform(ctx);
        bytes += space;
        length -= space;
    }
}

void Md5Final(Md5Context& ctx, unsigned char out[16])
{
    ctx.buffer[ctx.buffered] = 0x80;
    if (ctx.buffered >= 56) Md5Transform(ctx);
    storeLittleEndian(ctx.buffer + 56, ctx.count_lo);
    storeLittleEndian(ctx.buffer + 60, ctx.count_hi);
    Md5Transform(ctx);
    for (int i = 0; i < 4; ++i) storeLittleEndian(out + 4 * i, ctx.state[i]);
    std::memset(&ctx, 0, sizeof ctx);
}

std::string Md5HexDigest(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    Md5Context ctx;
    Md5Init(ctx);
    Md5Update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[16];
    Md5Final(ctx, digest);
    std::string hex;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    return hex;
}

std::string Md5HexDigestOfText(std::string_view utf8Text)
{
    const auto bytes = utf8ToCp1251(utf8Text);
    return Md5HexDigest(bytes ? *bytes : utf8Text);
}

}  // namespace kv
