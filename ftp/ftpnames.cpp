/*
 * Converts between names as the server sends them and the UTF-8 text shown, per listing. During a
 * listing, beginListing, addListed for each name and endListing record which shown names came from
 * other bytes and which non-ASCII names were sent as themselves, and whether any name was not
 * valid UTF-8. toServer and pathToServer use that record to turn shown text back into server
 * bytes, with the folder given to setCurrentPath standing in for the start of a path.
 * folderChanged forgets both the listing and the current folder.
 */
#include "ftp/ftpnames.h"

#include "core/text.h"

#include <algorithm>
#include <functional>

namespace kv {
namespace {

bool isAscii(std::string_view text)
{
    // An empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Names listed as themselves are kept only as these hashes.
std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

template <typename Convert>
std::string mapComponents(std::string_view path, Convert convert)
{
    // Each '/'-separated component is converted and separators are kept, so "/a/b" becomes
    // convert("") + "/" + convert("a") + "/" + convert("b"), and empty components stay.
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        out += convert(std::string(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

}  // namespace

std::string displayName(std::string_view raw)
{
    return visibleText(raw);
}

void FtpNameCodec::reset() { *this = FtpNameCodec(); }

void FtpNameCodec::beginListing()
{
    rawByDisplay_.clear();
    plainNames_.clear();
    plainNamesSorted_ = true;
}

std::string FtpNameCodec::addListed(const std::string& raw)
{
    // One name that is not valid UTF-8 lets newName produce code page 1251 from then on.
    if (!isValidUtf8(raw)) serverSentCp1251_ = true;
    std::string display = displayName(raw);
    if (display != raw) {
        // Several raw names may share one shown name; each is kept once, and toServer uses the
        // first.
        auto& raws = rawByDisplay_[display];
        if (std::find(raws.begin(), raws.end(), raw) == raws.end()) raws.push_back(raw);
    } else if (!isAscii(raw)) {
        // ASCII names shown unchanged are not recorded, since toServer passes ASCII through as it
        // is.
        plainNames_.push_back(hashOf(raw));
        plainNamesSorted_ = false;
    }
    return display;
}

void FtpNameCodec::endListing()
{
    // Sorting here is what lets toServer search the hashes; before this, non-ASCII plain names are
    // not matched.
    std::sort(plainNames_.begin(), plainNames_.end());
    plainNames_.shrink_to_fit();
    plainNamesSorted_ = true;
}

void FtpNameCodec::folderChanged()
{
    beginListing();
    currentKnown_ = false;
}

void FtpNameCodec::setCurrentPath(const std::string& raw, const std::string& display)
{
    currentRaw_ = raw;
    currentDisplay_ = display;
    currentKnown_ = true;
}

std::string FtpNameCodec::newName(const std::string& display) const
{
    // A new name for a server that names its files in code page 1251.
    if (!serverUsesUtf8_ && serverSentCp1251_)
        if (auto bytes = utf8ToCp1251(display)) return *bytes;
    return display;
}

std::string FtpNameCodec::toServer(const std::string& display) const
{
    const bool listedAsItself =
        !isAscii(display) && plainNamesSorted_ && std::binary_search(plainNames_.begin(), plainNames_.end(), hashOf(display));
    // A non-ASCII name the server listed as itself is sent as it is.
    if (listedAsItself) return display;
    if (const auto known = rawByDisplay_.find(display); known != rawByDisplay_.end()) return known->second.front();
    if (isAscii(display)) return display;
    // A non-ASCII name this listing did not show is treated as a new name.
    return newName(display);
}

std::string FtpNameCodec::pathToServer(const std::string& display) const
{
    // Inside the current folder, its known raw path replaces the shown prefix; the first name
    // below is looked up in the listing, and deeper names only go through newName, as their raw
    // forms are unknown.
    if (currentKnown_ && !currentDisplay_.empty()) {
        if (display == currentDisplay_) return currentRaw_;
        const std::string prefix = currentDisplay_ == "/" ? "/" : currentDisplay_ + "/";
        if (display.rfind(prefix, 0) == 0) {
            // "/dir" + "/" + "name/deeper": the first name is one of this folder's.
            std::string rest = display.substr(prefix.size());
            std::string separator = currentRaw_ == "/" ? "" : "/";
            // Extra slashes are kept: with "/dir" current, "/dir//x" leaves rest "/x", giving
            // separator "//" and rest "x".
            while (!rest.empty() && rest.front() == '/') {
                separator += '/';
                rest.erase(0, 1);
            }
            const auto slash = rest.find('/');
            const std::string first = rest.substr(0, slash);
            std::string out = currentRaw_ + separator + toServer(first);
            if (slash != std::string::npos)
                out.append("/").append(mapComponents(std::string_view(rest).substr(slash + 1),
                                                     [this](const std::string& name) { return newName(name); }));
            return out;
        }
    }
    // A bare name is looked up in the listing; any other path is converted component by component.
    if (display.find('/') == std::string::npos) return toServer(display);
    return mapComponents(display, [this](const std::string& name) { return newName(name); });
}

std::string FtpNameCodec::pathToDisplay(const std::string& raw) const
{
    // Each component is made displayable and the slashes are kept.
    return mapComponents(raw, [](const std::string& name) { return displayName(name); });
}

}  // namespace kv
