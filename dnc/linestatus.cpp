/*
 * Turns a LineStatus into a Poco JSON object with fixed keys and back, and into one tab-separated
 * text line. statusFromJson falls back, for each missing key, to the same value LineStatus starts
 * with, so a partial object still gives a whole record. Times travel as 64-bit integer seconds.
 */
#include "dnc/linestatus.h"

#include "core/text.h"

#include <Poco/JSON/Object.h>

namespace kv::dnc {
namespace {

std::string localTime(std::time_t when)
{
    // 0 means the time was never set and shows as "-".
    if (when == 0) return "-";
    char text[32];
    std::tm local{};
    ::localtime_r(&when, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Empty fields show as "-", so no column of the tab-separated line is left blank.
std::string field(const std::string& text) { return text.empty() ? "-" : visibleText(text); }

}  // namespace

Poco::JSON::Object statusToJson(const LineStatus& s)
{
    Poco::JSON::Object object;
    object.set("machine", s.machine);
    object.set("port", s.port);
    object.set("state", s.state);
    object.set("text", s.text);
    object.set("program", s.program);
    object.set("percent", s.percent);
    object.set("bytes", s.bytes);
    object.set("since", static_cast<std::int64_t>(s.since));
    // The key is "last", not "lastResult"; statusFromJson reads the same key.
    object.set("last", s.lastResult);
    object.set("lastAt", static_cast<std::int64_t>(s.lastAt));
    object.set("queued", s.queued);
    return object;
}

LineStatus statusFromJson(const Poco::JSON::Object& o)
{
    LineStatus s;
    s.machine = o.optValue<std::string>("machine", "");
    s.port = o.optValue<std::string>("port", "");
    s.state = o.optValue<std::string>("state", "");
    s.text = o.optValue<std::string>("text", "");
    s.program = o.optValue<std::string>("program", "");
    // A missing percent is -1, meaning not known, as in LineStatus.
    s.percent = o.optValue<int>("percent", -1);
    s.bytes = o.optValue<std::int64_t>("bytes", 0);
    s.since = static_cast<std::time_t>(o.optValue<std::int64_t>("since", 0));
    s.lastResult = o.optValue<std::string>("last", "");
    s.lastAt = static_cast<std::time_t>(o.optValue<std::int64_t>("lastAt", 0));
    s.queued = o.optValue<int>("queued", 0);
    return s;
}

std::string statusLine(const LineStatus& s)
{
    // The operator's text wins over the bare state word; with two sends queued, "sending" becomes
    // "sending; в очереди: 2".
    std::string state = s.text.empty() ? s.state : s.text;
    if (s.queued > 0) state += "; в очереди: " + std::to_string(s.queued);
    return field(s.machine) + '\t' + field(s.port) + '\t' + field(state) + "\tс " + localTime(s.since) + '\t' + field(s.lastResult);
}

}  // namespace kv::dnc
