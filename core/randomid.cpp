/*
 * Spells bytes from /dev/urandom as lower-case hex, two digits per byte, high nibble first.
 */
#include "core/randomid.h"

#include <fstream>

namespace kv {

std::string randomHex(std::size_t bytes)
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const int byte = random.get();
        // Any read failure, a failed open included, returns empty rather than short hex.
        if (byte == EOF) return {};
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace kv
