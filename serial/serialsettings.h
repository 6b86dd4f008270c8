// Serial line settings as the main window keeps and stores them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kv {

// Flow-control codes; the settings file stores the index into this table.
inline constexpr std::array<std::int32_t, 4> BasicFlowModes = {0x0000, 0x0380, 0x2004, 0x0028};

// The code at an index; an index outside the table gives no flow control.
std::int32_t flowCodeForIndex(int index);
// The index of a code; a code not in the table gives 0.
int flowIndexForCode(std::int32_t code);

struct TSerialLineSettings {
    std::string commPort = "COM2";
    std::uint32_t baudRate = 57600;
    std::uint8_t dataBits = 8;
    std::uint8_t stopBits = 0;    // 0 one, 1 one and a half, 2 two
    std::uint8_t parityType = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::int32_t flowControl = 0;
};

}  // namespace kv
