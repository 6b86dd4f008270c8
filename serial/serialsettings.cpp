/*
 * Converts serial settings between their stored form and the forms used at run time and shown to
 * people. The flow-control index maps to and from a code table. Line parameters become operator
 * text or a compact journal line. The Comm section of the settings file is read into send and
 * receive options, and shopFloorValues writes them back as section, key and value triples with the
 * same keys and units. Out-of-range values fall back to defaults on read.
 */
#include "serial/serialsettings.h"

namespace kv {

std::int32_t flowCodeForIndex(int index)
{
    // An index below zero or past the end gives the first entry, so a damaged stored index still
    // yields a code from the table.
    if (index < 0 || index >= static_cast<int>(BasicFlowModes.size())) return BasicFlowModes[0];
    return BasicFlowModes[static_cast<std::size_t>(index)];
}

int flowIndexForCode(std::int32_t code)
{
    // Linear search that returns the first match. An unknown code gives index 0, the same entry
    // flowCodeForIndex falls back to.
    for (std::size_t i = 0; i < BasicFlowModes.size(); ++i)
        if (BasicFlowModes[i] == code) return static_cast<int>(i);
    return 0;
}

std::string lineFormatText(int dataBits, int stopBits, int parity)
{
    static const char* const stops[] = {"1 стоповый бит", "1,5 стоповых бита", "2 стоповых бита"};
    static const char* const parities[] = {"нет", "нечётная", "чётная", "маркер (1)", "пробел (0)"};
    // Stop codes 0, 1 and 2 are 1, 1.5 and 2 stop bits. For example (8, 0, 0) gives "8 бит данных,
    // 1 стоповый бит, чётность: нет", and stopBits 5 gives "стоповые биты: код 5".
    const std::string stop = stopBits >= 0 && stopBits <= 2 ? stops[stopBits] : "стоповые биты: код " + std::to_string(stopBits);
    const std::string check = parity >= 0 && parity <= 4 ? parities[parity] : "код " + std::to_string(parity);
    return std::to_string(dataBits) + " бит данных, " + stop + ", чётность: " + check;
}

}  // namespace kv

namespace kv {

std::string endOfBlockName(EndOfBlock form)
{
    // The default branch covers AsIs and any other value, so an unknown form is stored as "asis".
    switch (form) {
    case EndOfBlock::CrLf:
        return "crlf";
    case EndOfBlock::Lf:
        return "lf";
    case EndOfBlock::Cr:
        return "cr";
    default:
        return "asis";
    }
}

void readShopFloorOptions(const TIniFile& ini, SendOptions& send, ReceiveOptions& receive)
{
    // Counts outside what a controller can want are taken as none.
    const auto count = [&ini](const char* key, int limit) {
        // A missing key reads as 0. A stored Leader of 200000 or -1 also becomes 0.
        const int value = ini.ReadInteger("Comm", key, 0);
        return value >= 0 && value <= limit ? value : 0;
    };
    // Both structs are reset first, so an absent key gets the default rather than a value left
    // from an earlier read.
    send = SendOptions();
    send.waitForMachine = ini.ReadBool("Comm", "WaitForMachine", false);
    send.dripFeed = ini.ReadBool("Comm", "DripFeed", false);
    send.leader = count("Leader", 100000);
    send.trailer = count("Trailer", 100000);
    // A name endOfBlockNamed does not recognise falls back to AsIs.
    send.endOfBlock = endOfBlockNamed(ini.ReadString("Comm", "EndOfBlock", "asis")).value_or(EndOfBlock::AsIs);
    receive = ReceiveOptions();
    const int idle = ini.ReadInteger("Comm", "ReceiveIdle", receive.idleMs / 1000);
    // The stored value is in seconds: 30 becomes 30000 ms, while 0 or 4000 leaves the default
    // idleMs.
    if (idle >= 1 && idle <= 3600) receive.idleMs = idle * 1000;
    receive.keepLeader = ini.ReadBool("Comm", "KeepLeader", false);
    const int limitMb = ini.ReadInteger("Comm", "ReceiveLimitMB", ReceiveOptions::DefaultLimitMb);
    // Widened before multiplying: 4096 * 1024 * 1024 is 4294967296, which does not fit a 32-bit
    // int.
    if (limitMb >= 1 && limitMb <= MaxReceiveLimitMb) receive.maxBytes = static_cast<std::int64_t>(limitMb) * 1024 * 1024;
}

std::vector<IniValue> shopFloorValues(const SendOptions& send, const ReceiveOptions& receive)
{
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    // Written in the units readShopFloorOptions expects, by integer division: an idleMs of 2500 is
    // stored as "2", and maxBytes is truncated to whole MB.
    return {
        {"Comm", "WaitForMachine", flag(send.waitForMachine)},
        {"Comm", "DripFeed", flag(send.dripFeed)},
        {"Comm", "Leader", std::to_string(send.leader)},
        {"Comm", "Trailer", std::to_string(send.trailer)},
        {"Comm", "EndOfBlock", endOfBlockName(send.endOfBlock)},
        {"Comm", "ReceiveIdle", std::to_string(receive.idleMs / 1000)},
        {"Comm", "KeepLeader", flag(receive.keepLeader)},
        {"Comm", "ReceiveLimitMB", std::to_string(receive.maxBytes / (1024 * 1024))},
    };
}

std::string lineDescription(const std::string& port, std::uint32_t rate, int dataBits, int parity, int stopBits, int flowIndex)
{
    static const char* const parities[] = {"N", "O", "E", "M", "S"};
    static const char* const stops[] = {"1", "1.5", "2"};
    static const char* const flows[] = {"без управления потоком", "XON/XOFF", "RTS/CTS", "DTR/DSR"};
    // A value outside a table prints "?". ("/dev/ttyUSB0", 57600, 8, 0, 0, 1) gives "/dev/ttyUSB0
    // 57600 8N1 XON/XOFF", and stop code 1 gives "8N1.5".
    const auto pick = [](const char* const* names, int count, int value) { return value >= 0 && value < count ? names[value] : "?"; };
    std::string text = port;
    text += ' ';
    text += std::to_string(rate);
    text += ' ';
    text += std::to_string(dataBits);
    text += pick(parities, 5, parity);
    text += pick(stops, 3, stopBits);
    text += ' ';
    text += pick(flows, 4, flowIndex);
    return text;
}

}  // namespace kv
