// What the DNC server sends back for a request program a machine punched:
// the program asked for, a list, or a short program saying why not.
#pragma once

#include "core/machines.h"
#include "dnc/dncline.h"

#include <string_view>

namespace kv::dnc {

// The send that answers `program` (a request whose number is `number`) for
// `machine`, after its request delay; `drip` for the drip-feed number.
Outgoing answerRequest(const Machine& machine, std::string_view program, unsigned long number, bool drip);

}  // namespace kv::dnc
