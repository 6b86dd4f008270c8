// What a controller sends up a DNC line: its program number, a request typed
// at the machine. Whatever arrives, a number has at most eight digits, a
// request names nothing a lookup would take as a path, and the answer sent
// back is ASCII a control can show.
#include "dnc/dncrequest.h"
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
    return 0;
}
