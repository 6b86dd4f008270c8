/*
 * Parses integer text with an optional sign and a '$' or '0x' hex prefix. On that parser it builds
 * the lenient and strict readers of settings values, the list of remembered addresses in the
 * IPList section, and the choice of where the settings file lives.
 */
#include "app/startupsettings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

std::optional<int> parseInteger(std::string_view text)
{
    bool negative = false;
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
    // A second sign, after the first one or after a prefix, is refused: "--5" and "$-5" both give
    // nullopt.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) value = -value;
    // The range check runs after negation, so "-$80000000" gives the lowest int while "$80000000"
    // is refused.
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
    // Only the first character counts: "7" and "7N1" both give 7, while "" or "N" give 8.
    if (text.empty() || text[0] < '0' || text[0] > '9') return 8;
    return text[0] - '0';
}

bool rememberAddress(TIniFile& ini, const std::string& address)
{
    // Count is read strictly, so a non-numeric value throws ConversionError; the loop covers no
    // more entries than KeyCount reports.
    const int count = std::min(strictInteger(ini.ReadString("IPList", "Count", "0")), ini.KeyCount("IPList"));
    for (int i = 0; i < count; ++i)
        if (ini.ReadString("IPList", "IP" + std::to_string(i), "") == address) return true;
    // The new address goes into IP<count> before Count is raised, and the result is false when
    // either write fails.
    return ini.WriteString("IPList", "IP" + std::to_string(count), address) &&
           ini.WriteString("IPList", "Count", std::to_string(count + 1));
}

std::string settingsPathFor(const std::string& programPath)
{
    std::string besideProgram = programPath;
    const auto slash = besideProgram.rfind('/');
    const auto dot = besideProgram.rfind('.');
    // Only a dot after the last slash is removed: "/home/a/v1.2/tool" becomes
    // "/home/a/v1.2/tool.ini".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) besideProgram.erase(dot);
    besideProgram += ".ini";

    const std::string folder = slash == std::string::npos ? "." : programPath.substr(0, slash + 1);
    // A program installed in the system's folders never writes beside itself,
    // even for root: each user keeps settings in their own folder.
    const bool installed = folder.rfind("/usr/", 0) == 0 || folder.rfind("/opt/", 0) == 0 || folder.rfind("/bin/", 0) == 0;
    struct stat info {};
    // An existing file beside the program is always used. Otherwise the program's folder is used
    // only when it is writable and not under /usr/, /opt/ or /bin/.
    if (::stat(besideProgram.c_str(), &info) == 0 || (!installed && ::access(folder.c_str(), W_OK) == 0))
        return besideProgram;

    std::string configHome;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        configHome = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        configHome = std::string(home) + "/.config";
    } else {
        configHome = "/tmp";
    }
    const std::string folderPath = configHome + "/kvloader";
    ::mkdir(configHome.c_str(), 0700);
    ::mkdir(folderPath.c_str(), 0700);
    return folderPath + "/kvloader.ini";
}

}  // namespace kv
