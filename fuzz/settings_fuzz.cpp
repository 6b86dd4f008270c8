// The settings reader and writer: whatever the file holds, writing one key
// makes that key read back as written and leaves every other key's value as
// it was.
#include "fuzzcheck.h"
#include "core/settings.h"
#include "core/text.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Section and key names as a plain reading of the lines finds them.
std::vector<std::pair<std::string, std::string>> keysOf(const std::string& text)
{
    // Each `[` line sets the current section and each line holding `=` adds a key, unless it
    // starts with `;`. A key before any `[` line belongs to the empty section.
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = kv::trimBlanks(text.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            // Takes the text between `[` and the first `]`, or the rest of the line when there is
            // no `]`. For example "[ Main ]" has `]` at 7, so substr(1, 6) gives " Main ", which
            // trims to "Main".
            section = kv::trimBlanks(line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1));
        } else if (const auto eq = line.find('='); eq != std::string::npos && !line.empty() && line.front() != ';') {
            keys.emplace_back(section, kv::trimBlanks(line.substr(0, eq)));
        }
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // One file per process, named by its process id, rewritten for every input.
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("kvfuzz-settings-" + std::to_string(::getpid()) + ".ini")).string();
    // The first byte only chooses the value to write; the remaining bytes become the file.
    const bool cyrillic = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    const kv::TIniFile ini(path);
    const auto keys = keysOf(kv::bytesToUtf8(bytes));
    std::vector<std::string> before;
    // The default is a value a file line is unlikely to hold, so a key that was absent before must
    // still read as absent afterwards.
    for (const auto& [section, key] : keys) before.push_back(ini.ReadString(section, key, "\x01missing"));

    const std::string value = cyrillic ? "Значение 日本" : "value 1";
    kv::TIniFile writer(path);
    FUZZ_CHECK(writer.WriteString("FuzzSection", "FuzzKey", value));
    // The reader made before the write must see the written value.
    FUZZ_CHECK(ini.ReadString("FuzzSection", "FuzzKey", "") == value);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The written key itself is skipped wherever the file already had it under any case, since
        // its value is meant to change.
        if (kv::equalsIgnoringCase(keys[i].first, "FuzzSection") && kv::equalsIgnoringCase(keys[i].second, "FuzzKey")) continue;
        FUZZ_CHECK(ini.ReadString(keys[i].first, keys[i].second, "\x01missing") == before[i]);
    }
    return 0;
}
