// What a served line is doing, as the DNC server tells its clients: one
// record per line, carried as JSON (see dnccontrol.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Poco::JSON {
class Object;
}

namespace kv::dnc {

struct LineStatus {
    std::string machine;
    std::string port;
    // listening, receiving, waiting (the delay before a send), sending,
    // held (the machine holds the line), absent (no device), failed.
    std::string state;
    // The state in the operator's words: "принимает O1234 12,5 КиБ".
    std::string text;
    std::string program;  // the program received or sent now
    int percent = -1;     // of a send; -1 when not known
    std::int64_t bytes = 0;
    std::time_t since = 0;  // when the state began (UTC seconds)
    std::string lastResult;
    std::time_t lastAt = 0;
    int queued = 0;  // sends waiting behind the one under way
};

Poco::JSON::Object statusToJson(const LineStatus& status);
LineStatus statusFromJson(const Poco::JSON::Object& object);

// One line of `kvtool dnc status`: machine, port, state, since, last result,
// tab-separated, every text made visible.
std::string statusLine(const LineStatus& status);

}  // namespace kv::dnc
