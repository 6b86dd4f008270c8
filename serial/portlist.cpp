/*
 * Lists serial ports by scanning the sysfs tty entries, keeping only those backed by a device. It
 * gives them names the operator knows: built-in UARTs become COMn, and adapters take their by-id
 * stable link where one exists. portCaption turns a stored name back into a label, and portPresent
 * checks the device path at the moment of the call.
 */
#include "serial/portlist.h"

#include "core/startupsettings.h"
#include "core/text.h"
#include "serial/serialline.h"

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
    // A missing or unreadable file gives an empty line.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The number after a prefix, or -1 when the name is not prefix + digits.
int numberAfter(const std::string& name, const std::string& prefix)
{
    // Only a name that starts with the prefix qualifies; for example, "ttyS3" with "ttyS" gives 3.
    if (name.rfind(prefix, 0) != 0) return -1;
    const auto number = parseInteger(name.substr(prefix.size()));
    // The result must also be non-negative, and the character right after the prefix must be a
    // digit.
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
    // Errors are ignored: without a by-id folder, every adapter keeps its device name.
    std::error_code ignored;
    for (const auto& link : fs::directory_iterator(byId, ignored)) {
        const fs::path target = fs::read_symlink(link.path(), ignored);
        // The key is the last part of the link's target, for example ttyUSB0, which is the name
        // the entry has under sysfs.
        if (!target.empty()) stableNames.emplace(target.filename().string(), link.path().string());
    }
    std::vector<int> uarts;
    std::vector<std::string> others;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysClassTty, error)) {
        const std::string name = entry.path().filename().string();
        if (!fs::exists(entry.path() / "device", error)) continue;  // virtual terminals, ptys
        if (const int n = numberAfter(name, "ttyS"); n >= 0) {
            // ttyS entries are kept as numbers, so sorting puts ttyS2 before ttyS10, which a
            // string sort would not.
            if (hasUart(entry.path())) uarts.push_back(n);
        } else if (name.rfind("tty", 0) == 0) {
            others.push_back(name);
        }
    }
    std::sort(uarts.begin(), uarts.end());
    std::sort(others.begin(), others.end());

    // Case is ignored, so a COM1 already in the list keeps another com1 out.
    const auto add = [&list](const std::string& name) {
        const bool held = std::any_of(list.begin(), list.end(),
                                      [&](const std::string& s) { return equalsIgnoringCase(s, name); });
        if (!held) list.push_back(name);
    };
    // ttyS0 becomes COM1, ttyS1 becomes COM2.
    for (int n : uarts) add("COM" + std::to_string(n + 1));
    for (const auto& name : others) {
        const auto stable = stableNames.find(name);
        add(stable == stableNames.end() ? name : stable->second);
    }
}

namespace {

// "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" → "FTDI FT232R USB UART A50285BI".
std::string adapterName(std::string linkName)
{
    for (const char* prefix : {"usb-", "pci-", "platform-"})
        if (linkName.rfind(prefix, 0) == 0) linkName.erase(0, std::string(prefix).size());
    // The name is cut from the last "-if" on; cut > 0 keeps a name that begins with "-if" whole.
    if (const auto cut = linkName.rfind("-if"); cut != std::string::npos && cut > 0) linkName.erase(cut);
    std::replace(linkName.begin(), linkName.end(), '_', ' ');
    return linkName;
}

}  // namespace

std::string portCaption(const std::string& portName)
{
    const std::string device = serialline::devicePath(portName);
    // A bare name that devicePath maps elsewhere, such as COM1, is shown with its path.
    if (device != portName && portName.find('/') == std::string::npos) return portName + " (" + device + ")";
    const fs::path path(device);
    // Both the standard by-id folder and any folder named by-id count as an adapter's stable path.
    if (path.parent_path() == "/dev/serial/by-id" || path.parent_path().filename() == "by-id") {
        std::error_code error;
        const fs::path target = fs::read_symlink(path, error);
        const std::string name = adapterName(path.filename().string());
        // When the link cannot be read, only the adapter's name is shown.
        return (error ? std::string() : target.filename().string() + " — ") + name;
    }
    return portName;
}

bool portPresent(const std::string& portName)
{
    std::error_code error;
    // An error while looking counts as absent.
    return fs::exists(serialline::devicePath(portName), error);
}

}  // namespace kv
