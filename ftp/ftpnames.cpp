#include "ftp/ftpnames.h"

#include "app/text.h"

namespace kv {
namespace {

std::string visibleControls(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20) {
            // U+2400 + c in UTF-8: E2 90 80+c
            out += "\xE2\x90";
            out.push_back(static_cast<char>(0x80 + c));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

template <typename Convert>
std::string mapComponents(const std::string& path, Convert convert)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        out += convert(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

}  // namespace

void FtpNameCodec::reset()
{
    serverUsesUtf8_ = false;
    serverSentCp1251_ = false;
    rawByDisplay_.clear();
}

std::string FtpNameCodec::toDisplay(const std::string& raw)
{
    const bool utf8 = isValidUtf8(raw);
    if (!utf8) serverSentCp1251_ = true;
    std::string display = visibleControls(utf8 ? raw : cp1251ToUtf8(raw));
    if (display != raw) rawByDisplay_.emplace(display, raw);
    return display;
}

std::string FtpNameCodec::toServer(const std::string& display) const
{
    if (const auto known = rawByDisplay_.find(display); known != rawByDisplay_.end()) return known->second;
    // A new name for a server that names its files in code page 1251.
    if (!serverUsesUtf8_ && serverSentCp1251_)
        if (auto bytes = utf8ToCp1251(display)) return *bytes;
    return display;
}

std::string FtpNameCodec::pathToDisplay(const std::string& raw)
{
    return mapComponents(raw, [this](const std::string& name) { return toDisplay(name); });
}

std::string FtpNameCodec::pathToServer(const std::string& display) const
{
    return mapComponents(display, [this](const std::string& name) { return toServer(name); });
}

}  // namespace kv
