// The data port a server names in its answer to PASV (227) or EPSV (229).
// Every number is read with its range: a byte 0…255, a port 1…65535; an
// answer that holds anything else names no port.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", with or without the
// brackets: p1 × 256 + p2.
std::optional<int> passivePortOf(std::string_view reply);

// "229 Entering Extended Passive Mode (|||port|)", with any delimiter
// character in place of '|'.
std::optional<int> extendedPassivePortOf(std::string_view reply);

}  // namespace kv
