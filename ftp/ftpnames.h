// Names between the server's bytes and the program's UTF-8 text.
//
// A name that is valid UTF-8 is shown as it is; other bytes are read as code
// page 1251. Control characters, which the listing document cannot hold, are
// shown as their visible symbols (U+2400 + code).
//
// The names of the current folder's listing are remembered, so that a shown
// name goes back to the server as exactly the bytes that were listed for it.
// The memory is the current folder's only: it is forgotten when the folder
// changes. Where two listed names show alike, the one whose bytes are the
// shown text itself wins; the other is reached by its bytes (listed as raw).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

// The text to show for a name the server sent.
std::string displayName(std::string_view raw);

class FtpNameCodec {
public:
    void setServerUsesUtf8(bool value) { serverUsesUtf8_ = value; }
    void reset();

    // A listing of the current folder begins; names of any earlier folder
    // are forgotten.
    void beginListing();
    // Records a listed name; returns the text to show for it.
    std::string addListed(const std::string& raw);
    void endListing();
    // The current folder changed: its names are not known until listed.
    void folderChanged();

    // The current directory as the server last reported it.
    void setCurrentPath(const std::string& raw, const std::string& display);

    // The bytes to send for a shown name in the current folder.
    std::string toServer(const std::string& display) const;
    // The same for a path: the current directory's own part goes back as the
    // server reported it, a name in it as listed, anything else as new names.
    std::string pathToServer(const std::string& display) const;
    // The text to show for a path the server sent.
    std::string pathToDisplay(const std::string& raw) const;

private:
    // The bytes for a name that was never listed.
    std::string newName(const std::string& display) const;

    bool serverUsesUtf8_ = false;
    bool serverSentCp1251_ = false;
    // Listed names whose bytes differ from their shown text, by shown text.
    std::unordered_map<std::string, std::vector<std::string>> rawByDisplay_;
    // Hashes of listed non-ASCII names shown as their own bytes (sorted).
    std::vector<std::uint64_t> plainNames_;
    bool plainNamesSorted_ = true;
    std::string currentRaw_;
    std::string currentDisplay_;
    bool currentKnown_ = false;
};

}  // namespace kv
