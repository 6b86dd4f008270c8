// What a program punched by a controller says of itself: the program number
// in its first lines, and the name it is kept under on the PC.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kv::dnc {

// "O{number}.nc": {number} is the program number with at least four digits,
// as controls show it (O0012.nc, O1234.nc, O123456.nc).
inline constexpr const char* DefaultNamePattern = "O{number}.nc";

// The program number as tapes write it, "O1234", "O01234" or ":1234",
// starting a block among the program's first lines (after a NUL leader, the
// tape mark "%", blank lines and comments); nullopt when the program's first
// block with anything else in it comes first, or none is found in the first
// 16 KiB.
std::optional<unsigned long> programNumber(std::string_view program);

// The name a received program is kept under: the pattern with its number,
// or "received-YYYYmmdd-HHMMSS.nc" (local time `when`) without one.
std::string receivedName(std::optional<unsigned long> number, const std::string& pattern, std::time_t when);

}  // namespace kv::dnc
