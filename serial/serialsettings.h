// The flow-control modes as the settings file stores them.
#pragma once

#include "core/settings.h"
#include "serial/serialfilereceiver.h"
#include "serial/serialfilesender.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// Flow-control codes; the settings file stores the index into this table.
inline constexpr std::array<std::int32_t, 4> BasicFlowModes = {0x0000, 0x0380, 0x2004, 0x0028};

// The code at an index; an index outside the table gives no flow control.
std::int32_t flowCodeForIndex(int index);
// The index of a code; a code not in the table gives 0.
int flowIndexForCode(std::int32_t code);

// The line format in the operator's words: "8 бит данных, 1 стоповый бит,
// чётность: нет"; a value outside the tables is given as its number.
std::string lineFormatText(int dataBits, int stopBits, int parity);

// A serial line as the journal names the machine behind it:
// "/dev/ttyUSB0 57600 8N1 XON/XOFF" (parity and stop bits by their codes,
// flow by its index).
std::string lineDescription(const std::string& port, std::uint32_t rate, int dataBits, int parity, int stopBits, int flowIndex);

// The shop-floor options of sends and receptions, in the Comm section:
// WaitForMachine, DripFeed (0 or 1), Leader, Trailer (NUL bytes),
// EndOfBlock (asis, crlf, lf or cr), ReceiveIdle (seconds), KeepLeader (0
// or 1), ReceiveLimitMB (1 to MaxReceiveLimitMb). Absent keys give the plain
// send and the default reception.
inline constexpr int MaxReceiveLimitMb = 4096;
void readShopFloorOptions(const TIniFile& ini, SendOptions& send, ReceiveOptions& receive);
std::vector<IniValue> shopFloorValues(const SendOptions& send, const ReceiveOptions& receive);
// The name of an end-of-block form as stored: "asis", "crlf", "lf", "cr".
std::string endOfBlockName(EndOfBlock form);

}  // namespace kv
