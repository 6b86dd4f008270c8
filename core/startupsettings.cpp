/*
 * Parses integers in the settings file's notation and puts them to use: a strict and a lenient
 * conversion, the journal size limit, and the IPList of addresses, which rememberAddress reads and
 * extends through TIniFile.
 */
#include "core/startupsettings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kv {

std::optional<int> parseInteger(std::string_view text)
{
    bool negative = false;
    // The sign comes before the base prefix, so "-$1F" gives -31 while "$-1F" is refused by the
    // check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars would take a leading minus itself; refusing it here allows only the one sign
    // handled above.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Negating after the parse lets "-2147483648" reach INT32_MIN, although 2147483648 alone is
    // out of range.
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

int strictInteger(const std::string& text)
{
    if (const auto value = parseInteger(text)) return *value;
    throw ConversionError("'" + text + "' is not a valid integer value");
}

int baudRateFromText(const std::string& text) { return parseInteger(text).value_or(9600); }

int dataBitsFromText(const std::string& text)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') return 8;
    return text[0] - '0';
}

bool rememberAddress(TIniFile& ini, const std::string& address)
{
    // Count is capped by the keys the section really holds, so a Count larger than the stored list
    // does not stretch the loop over absent keys.
    const int count = std::min(strictInteger(ini.ReadString("IPList", "Count", "0")), ini.KeyCount("IPList"));
    for (int i = 0; i < count; ++i)
        if (ini.ReadString("IPList", "IP" + std::to_string(i), "") == address) return true;
    // Both keys go into one file replacement, so the new address and the raised count are written
    // together or not at all.
    return ini.WriteValues({{"IPList", "IP" + std::to_string(count), address}, {"IPList", "Count", std::to_string(count + 1)}});
}

std::int64_t journalLimitBytes(const TIniFile& ini)
{
    const int limitMb = ini.ReadInteger("Journal", "LimitMB", defaults::JournalLimitMb);
    // Zero or a negative limit gives 1 MB; the default 100 gives 104857600 bytes, multiplied in 64
    // bits.
    return static_cast<std::int64_t>(std::max(limitMb, 1)) * 1024 * 1024;
}

}  // namespace kv
