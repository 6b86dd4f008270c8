// What a PostgreSQL server's first messages ask of the log-on: whatever a
// server sends, the reading ends with an answer, and a clear-text request
// is found only where a whole authentication request of type 3 stands.
#include "fuzzcheck.h"
#include "shop/logonask.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const kv::LogOnAsk asks = kv::logOnAskIn(bytes);
    if (asks == kv::LogOnAsk::ClearTextPassword) FUZZ_CHECK(bytes.find(std::string_view("\0\0\0\3", 4)) != std::string_view::npos);
    if (size < 5) FUZZ_CHECK(asks == kv::LogOnAsk::Incomplete);
    // More bytes never take back a request already seen.
    if (asks == kv::LogOnAsk::ClearTextPassword) {
        std::string longer(bytes);
        longer.append("R\0\0\0\x08\0\0\0\x0a", 9);
        FUZZ_CHECK(kv::logOnAskIn(longer) == kv::LogOnAsk::ClearTextPassword);
    }
    return 0;
}
