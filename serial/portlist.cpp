#include "serial/portlist.h"

#include "app/startupsettings.h"
#include "app/text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string readFirstLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The number after a prefix, or -1 when the name is not prefix + digits.
int numberAfter(const std::string& name, const std::string& prefix)
{
    if (name.rfind(prefix, 0) != 0) return -1;
    const auto number = parseInteger(name.substr(prefix.size()));
    return number && *number >= 0 && std::isdigit(static_cast<unsigned char>(name[prefix.size()])) ? *number : -1;
}

bool hasUart(const fs::path& entry)
{
    // The 8250 driver registers every possible ttyS; only those with a
    // UART behind them report a type other than 0.
    const std::string type = readFirstLine(entry / "type");
    return !type.empty() && type != "0";
}

}  // namespace

void GetPortList(std::vector<std::string>& list, const std::string& sysClassTty, const std::string& byId)
{
    // Stable names of USB adapters: by-id links to ../../ttyUSB0 and the like.
    std::map<std::string, std::string> stableNames;
    std::error_code ignored;
    for (const auto& link : fs::directory_iterator(byId, ignored)) {
        const fs::path target = fs::read_symlink(link.path(), ignored);
        if (!target.empty()) stableNames.emplace(target.filename().string(), link.path().string());
    }
    std::vector<int> uarts;
    std::vector<std::string> others;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysClassTty, error)) {
        const std::string name = entry.path().filename().string();
        if (!fs::exists(entry.path() / "device", error)) continue;  // virtual terminals, ptys
        if (const int n = numberAfter(name, "ttyS"); n >= 0) {
            if (hasUart(entry.path())) uarts.push_back(n);
        } else if (name.rfind("tty", 0) == 0) {
            others.push_back(name);
        }
    }
    std::sort(uarts.begin(), uarts.end());
    std::sort(others.begin(), others.end());

    const auto add = [&list](const std::string& name) {
        const bool held = std::any_of(list.begin(), list.end(),
                                      [&](const std::string& s) { return equalsIgnoringCase(s, name); });
        if (!held) list.push_back(name);
    };
    for (int n : uarts) add("COM" + std::to_string(n + 1));
    for (const auto& name : others) {
        const auto stable = stableNames.find(name);
        add(stable == stableNames.end() ? name : stable->second);
    }
}

}  // namespace kv
