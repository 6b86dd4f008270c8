// What a PostgreSQL server asks of a log-on, read from its first messages
// before the client answers any of them.
#pragma once

#include <string_view>

namespace kv {

enum class LogOnAsk {
    ClearTextPassword,  // an authentication request of type 3: the password in the clear
    Other,              // anything else, a protocol error included (libpq says it)
    Incomplete,         // not one whole message yet
};

// The ask in the bytes that have come so far.
LogOnAsk logOnAskIn(std::string_view bytes);

}  // namespace kv
