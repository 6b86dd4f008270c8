// A part program from anywhere: whatever it holds, its facts are finite,
// bounded, and reached in bounded time (a program calling itself included).
#include "fuzzcheck.h"
#include "program/programfacts.h"

#include <cmath>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kv::program::MachineSettings machine;
    machine.lathe = size > 0 && (data[0] & 1);
    const kv::program::Facts facts = kv::program::programFacts(text, machine);
    FUZZ_CHECK(facts.warnings.size() <= 100);
    FUZZ_CHECK(facts.firstComment.size() <= 4 * 256);
    FUZZ_CHECK(facts.bytes == static_cast<std::int64_t>(size));
    FUZZ_CHECK(!std::isnan(facts.feedLengthMm) && !std::isnan(facts.rapidLengthMm) && !std::isnan(facts.seconds));
    FUZZ_CHECK(facts.feedLengthMm >= 0 && facts.rapidLengthMm >= 0 && facts.seconds >= 0);
    for (const std::string& line : kv::program::factsText(facts)) FUZZ_CHECK(!line.empty());
    return 0;
}
