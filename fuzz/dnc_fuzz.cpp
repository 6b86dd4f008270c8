// What a controller sends up a DNC line: its program number, a request typed
// at the machine. Whatever arrives, a number has at most eight digits, a
// request names nothing a lookup would take as a path, and the answer sent
// back is ASCII a control can show. Caught from the line in pieces, the
// programs keep every byte after the leader, and none is larger than the limit.
#include "dnc/dncrequest.h"
#include "dnc/programcatcher.h"
#include "dnc/programnumber.h"
#include "fuzzcheck.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view program(reinterpret_cast<const char*>(data), size);
    if (const auto number = kv::dnc::programNumber(program)) FUZZ_CHECK(*number <= 99'999'999UL);
    if (const auto request = kv::dnc::parseRequest(program)) {
        if (kv::dnc::requestedNameProblem(request->wanted).empty()) {
            FUZZ_CHECK(request->wanted.find('/') == std::string::npos);
            FUZZ_CHECK(request->wanted.find("..") == std::string::npos);
            FUZZ_CHECK(request->wanted.size() <= kv::dnc::MaxRequestedName);
        }
        // Looked up in no folder: every spelling it would try is made, none found.
        FUZZ_CHECK(kv::dnc::findRequestedProgram({}, request->wanted).path.empty());
        const std::string answer = kv::dnc::answerProgram(9999, {request->wanted});
        for (unsigned char c : answer) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7F));
    }
    // The same bytes from the line, in pieces of a size the first byte picks.
    constexpr std::int64_t Limit = 4096;
    std::int64_t caughtBytes = 0;
    kv::dnc::ProgramCatcher catcher(1000, Limit);
    catcher.OnProgram = [&](std::string caught, kv::dnc::ProgramCatcher::End why) {
        FUZZ_CHECK(static_cast<std::int64_t>(caught.size()) <= Limit);
        FUZZ_CHECK(why != kv::dnc::ProgramCatcher::End::TooLarge || caught.empty());
        FUZZ_CHECK(caught.empty() || program.find(caught) != std::string_view::npos);
        caughtBytes += static_cast<std::int64_t>(caught.size());
    };
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    std::int64_t now = 0;
    for (std::size_t at = 0; at < size; at += piece) catcher.Received(program.substr(at, piece), ++now);
    catcher.Tick(now + 2000);
    FUZZ_CHECK(!catcher.Catching());
    FUZZ_CHECK(caughtBytes <= static_cast<std::int64_t>(size));
    return 0;
}
