// A line a client sends the DNC server's control socket: whatever it holds,
// it is an object or nothing, and the status and send fields read from it
// are made without a fault.
#include "dnc/dnccontrol.h"
#include "dnc/linestatus.h"
#include "fuzzcheck.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto request = kv::dnc::parseControlLine(line);
    if (!request) return 0;
    try {
        // The fields as the server and the clients read them.
        (void)request->optValue<std::string>("cmd", "");
        (void)request->optValue<std::string>("machine", "");
        (void)request->optValue<bool>("drip", false);
        const kv::dnc::LineStatus status = kv::dnc::statusFromJson(*request);
        FUZZ_CHECK(!kv::dnc::statusLine(status).empty());
        (void)kv::dnc::linesOf(*request);
    } catch (const Poco::Exception&) {
        // A field of another type: refused as the server refuses it.
    } catch (const std::exception&) {
    }
    return 0;
}
