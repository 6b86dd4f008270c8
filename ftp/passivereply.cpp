#include "ftp/passivereply.h"

#include <cctype>

namespace kv {
namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The decimal number at `at`, if it is no larger than `max`; `at` moves past
// its digits. Stops reading as soon as the number is out of range, so no
// count of digits can overflow.
std::optional<int> numberAt(std::string_view text, std::size_t& at, int max)
{
    if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
    int value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<int> validPort(int port) { return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt; }

}  // namespace

std::optional<int> passivePortOf(std::string_view reply)
{
    // The six numbers are the first run of digits after the status.
    std::size_t at = reply.size() > 3 ? 3 : reply.size();
    while (at < reply.size() && !isDigit(reply[at])) ++at;
    int numbers[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (at >= reply.size() || reply[at] != ',') return std::nullopt;
            ++at;
        }
        const auto number = numberAt(reply, at, 255);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    if (at < reply.size() && (isDigit(reply[at]) || reply[at] == ',')) return std::nullopt;
    return validPort(numbers[4] * 256 + numbers[5]);
}

std::optional<int> extendedPassivePortOf(std::string_view reply)
{
    const auto open = reply.find('(');
    if (open == std::string_view::npos || open + 4 >= reply.size()) return std::nullopt;
    const char delimiter = reply[open + 1];
    if (isDigit(delimiter) || reply[open + 2] != delimiter || reply[open + 3] != delimiter) return std::nullopt;
    std::size_t at = open + 4;
    const auto port = numberAt(reply, at, 65535);
    if (!port || at + 1 >= reply.size() || reply[at] != delimiter || reply[at + 1] != ')') return std::nullopt;
    return validPort(*port);
}

}  // namespace kv
