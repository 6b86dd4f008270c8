#include "shop/logonask.h"

#include <cstdint>

namespace kv {

LogOnAsk logOnAskIn(std::string_view bytes)
{
    const auto byte = [&bytes](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    // Each message: its type, its length (itself included), its body. Is one
    // of those seen whole enough the request for a clear-text password?
    bool seen = false;
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
        const std::uint32_t length = (std::uint32_t{byte(at + 1)} << 24) | (std::uint32_t{byte(at + 2)} << 16) |
                                     (std::uint32_t{byte(at + 3)} << 8) | byte(at + 4);
        if (length < 4) return LogOnAsk::Other;
        if (bytes[at] == 'R') {
            if (at + 9 > bytes.size()) break;
            if (length >= 8 && byte(at + 5) == 0 && byte(at + 6) == 0 && byte(at + 7) == 0 && byte(at + 8) == 3)
                return LogOnAsk::ClearTextPassword;
        }
        seen = true;
        at += 1 + std::size_t{length};
    }
    return seen ? LogOnAsk::Other : LogOnAsk::Incomplete;
}

}  // namespace kv
