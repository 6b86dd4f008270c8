// Directory listings as FTP servers send them, and the listing document the
// main window reads.
#pragma once

#include <cstddef>
#include <functional>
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
    // A symbolic link: it may lead to a folder although it is listed as a file.
    bool link = false;
};

// One line of a LIST reply in Unix ls style or DOS/IIS style. nullopt for
// lines that name no entry ("total 12", blanks, unknown forms). The date is
// found by its shape ("Jan 05 12:30", "05 janv. 2024", "2026-01-05 12:30"),
// so owner names and foreign month names do not shift the name. A name of
// blanks is kept as it is. A symbolic link is an entry under its own name;
// devices and other kinds are files.
std::optional<FtpEntry> parseListLine(std::string_view line);

// One line of an MLSD reply: "fact=value;...; name".
std::optional<FtpEntry> parseMlsdLine(std::string_view line);

// All entries of a reply in order, without "." and "..".
std::vector<FtpEntry> parseListing(std::string_view reply, bool machineListing);

// Splits a listing that arrives in pieces into lines and hands each entry
// on, without keeping the reply.
class ListingLineSplitter {
public:
    ListingLineSplitter(bool machineListing, std::function<void(FtpEntry&&)> onEntry)
        : machineListing_(machineListing), onEntry_(std::move(onEntry))
    {
    }
    // No file system allows a name near this long: a longer line is no
    // listing line, and the splitter takes nothing more.
    static constexpr std::size_t MaxLineLength = 64 * 1024;

    void feed(std::string_view bytes);
    void finish();
    // A line longer than MaxLineLength came.
    bool overlong() const { return overlong_; }

private:
    void line(std::string_view text);

    bool machineListing_;
    std::function<void(FtpEntry&&)> onEntry_;
    std::string partial_;
    bool overlong_ = false;
};

// The listing document:
//   <listing><dir>NAME</dir><file><name>NAME</name><size>SIZE</size></file></listing>
// An entry whose name the server sent as other bytes than the shown text
// carries them in hexadecimal as a child <raw>; a symbolic link has <link>1</link>.
// Names must be UTF-8 without control characters (see displayName).
class ListingDocumentWriter {
public:
    ListingDocumentWriter();
    void add(const FtpEntry& shown, const std::string& rawName);
    std::string finish();

private:
    std::string text_;
};

}  // namespace kv
