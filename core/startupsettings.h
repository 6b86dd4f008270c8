// The conversions the main window applies to settings values, the defaults
// of the settings keys, and the stored address list.
#pragma once

#include "core/settings.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

namespace defaults {
inline const std::string FtpUser = "tech";
inline const std::string FtpRemoteDir = "/mroot/work/programm";
inline const std::string AdminUser = "root";
inline const std::string AdminRemoteDir = "/home";
inline const std::string BaudRate = "57600";
inline const std::string DataBits = "8";
inline constexpr int RemoteCommandPort = 6100;
// Journal/LimitMB: the transfer journal's size limit.
inline constexpr int JournalLimitMb = 100;
}  // namespace defaults

// The transfer journal's size limit the settings file sets (Journal/LimitMB,
// at least 1 MB).
std::int64_t journalLimitBytes(const TIniFile& ini);

// A decimal integer with an optional sign, or hexadecimal after "$" or "0x";
// nullopt for anything else or a value outside 32 bits.
std::optional<int> parseInteger(std::string_view text);

class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ConversionError ("'abc' is not a valid integer value").
int strictInteger(const std::string& text);

// Text that is not an integer gives 9600.
int baudRateFromText(const std::string& text);

// Only the first character counts; anything but a digit gives 8.
int dataBitsFromText(const std::string& text);

// Adds an address to IPList unless the same text (with case) is stored.
// Returns false when the file could not be written. Throws ConversionError
// for a malformed IPList/Count.
bool rememberAddress(TIniFile& ini, const std::string& address);

}  // namespace kv
