// Code page 1251 and UTF-8: every code page 1251 text survives the way to
// UTF-8 and back; any bytes convert without harm.
#include "fuzzcheck.h"
#include "core/text.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string utf8 = kv::cp1251ToUtf8(bytes);
    FUZZ_CHECK(kv::isValidUtf8(utf8));
    const auto back = kv::utf8ToCp1251(utf8);
    if (back) FUZZ_CHECK(*back == bytes);
    const std::string shown = kv::bytesToUtf8(bytes);
    FUZZ_CHECK(kv::isValidUtf8(shown));
    if (kv::isValidUtf8(bytes)) {
        FUZZ_CHECK(shown == bytes);
        const std::size_t length = kv::utf8Length(bytes);
        FUZZ_CHECK(kv::utf8Prefix(bytes, length) == bytes);
        FUZZ_CHECK(kv::isValidUtf8(kv::utf8Prefix(bytes, length / 2)));
        kv::utf8ToCp1251(bytes);
        FUZZ_CHECK(kv::isValidUtf8(kv::foldCase(bytes)));
    }
    return 0;
}
