// The loader's message digest: MD5 with two departures in its block step
// that every stored password digest depends on, so a standard MD5 routine
// cannot replace it. Round 4's auxiliary function negates z logically (0 or 1)
// instead of bitwise, and the rotation shifts right arithmetically, filling
// with the sign bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct Md5Context {
    std::uint32_t count_hi;
    std::uint32_t count_lo;
    std::int32_t buffered;
    std::uint32_t state[4];
    unsigned char buffer[64];
};

void Md5Init(Md5Context& ctx);
void Md5Update(Md5Context& ctx, const unsigned char* bytes, std::size_t length);
// Writes the 16 digest bytes and wipes the context to zeros.
void Md5Final(Md5Context& ctx, unsigned char out[16]);
void Md5Transform(Md5Context& ctx);

// 32 upper-case hexadecimal characters for the bytes of `text` up to its
// first zero byte, taken exactly as held (code page 1251 for Cyrillic).
std::string Md5HexDigest(std::string_view text);

// The digest of a typed text: its code page 1251 bytes, as every stored
// digest was made; a text that code page cannot hold is digested as its
// UTF-8 bytes, so no two different texts are folded together.
std::string Md5HexDigestOfText(std::string_view utf8Text);

}  // namespace kv
