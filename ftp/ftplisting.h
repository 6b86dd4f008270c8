// Directory listings as FTP servers send them, and the listing document the
// main window reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct FtpEntry {
    enum class Kind { File, Directory };
    Kind kind = Kind::File;
    std::string name;  // as the server sent it
    std::string size;  // the server's size text; empty for folders
};

// One line of a LIST reply in Unix ls style or DOS/IIS style. nullopt for
// lines that name no entry ("total 12", blanks, unknown forms). A symbolic
// link is an entry under its own name; devices and other kinds are files.
std::optional<FtpEntry> parseListLine(std::string_view line);

// One line of an MLSD reply: "fact=value;...; name".
std::optional<FtpEntry> parseMlsdLine(std::string_view line);

// All entries of a reply in order, without "." and "..".
std::vector<FtpEntry> parseListing(std::string_view reply, bool machineListing);

// The listing document:
//   <listing><dir>NAME</dir><file><name>NAME</name><size>SIZE</size></file></listing>
// Names must be UTF-8 without control characters (see displayName).
std::string listingDocument(const std::vector<FtpEntry>& entries);

}  // namespace kv
