#include "ftp/ftplisting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <pugixml.hpp>
#include <sstream>

namespace kv {
namespace {

bool isDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool isMonth(std::string_view token)
{
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() != 3) return false;
    std::string lower(token);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(months.begin(), months.end(), lower) != months.end();
}

bool isTimeOrYear(std::string_view token)
{
    if (token.size() == 4 && isDigits(token)) return true;
    const auto colon = token.find(':');
    return colon != std::string_view::npos && isDigits(token.substr(0, colon)) && isDigits(token.substr(colon + 1));
}

struct Token {
    std::string_view text;
    std::size_t end;  // offset just past the token
};

std::vector<Token> tokenise(std::string_view line, std::size_t maxTokens)
{
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (tokens.size() < maxTokens) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size()) break;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        tokens.push_back({line.substr(start, pos - start), pos});
    }
    return tokens;
}

// "drwxr-xr-x 2 user group 4096 Jan 01 12:00 name"; owner or group may be
// missing, a device shows "major, minor" in place of the size.
std::optional<FtpEntry> parseUnixLine(std::string_view line)
{
    const char type = line[0];
    if (std::string_view("-dlcbps").find(type) == std::string_view::npos) return std::nullopt;
    const auto tokens = tokenise(line, 12);
    for (std::size_t i = 2; i + 2 < tokens.size(); ++i) {
        if (!isMonth(tokens[i].text) || !isDigits(tokens[i + 1].text) || !isTimeOrYear(tokens[i + 2].text)) continue;
        // One blank separates the date from the name; further blanks belong to it.
        std::size_t nameStart = tokens[i + 2].end + 1;
        if (nameStart > line.size()) return std::nullopt;
        std::string_view name = line.substr(nameStart);
        FtpEntry entry;
        if (type == 'd') {
            entry.kind = FtpEntry::Kind::Directory;
        } else {
            entry.size = std::string(tokens[i - 1].text);
            if (i >= 2 && !tokens[i - 2].text.empty() && tokens[i - 2].text.back() == ',')
                entry.size = std::string(tokens[i - 2].text) + " " + entry.size;
        }
        if (type == 'l') {
            const auto arrow = name.find(" -> ");
            if (arrow != std::string_view::npos) name = name.substr(0, arrow);
        }
        if (name.empty()) return std::nullopt;
        entry.name = std::string(name);
        return entry;
    }
    return std::nullopt;
}

// "01-15-24  10:30AM       <DIR>          name" or "... 1234 name".
std::optional<FtpEntry> parseDosLine(std::string_view line)
{
    const auto tokens = tokenise(line, 3);
    if (tokens.size() < 3) return std::nullopt;
    const std::string_view date = tokens[0].text;
    if (date.size() < 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
    if (tokens[1].text.find(':') == std::string_view::npos) return std::nullopt;
    std::size_t nameStart = tokens[2].end;
    while (nameStart < line.size() && line[nameStart] == ' ') ++nameStart;
    if (nameStart >= line.size()) return std::nullopt;
    FtpEntry entry;
    entry.name = std::string(line.substr(nameStart));
    if (tokens[2].text == "<DIR>") {
        entry.kind = FtpEntry::Kind::Directory;
    } else if (isDigits(tokens[2].text)) {
        entry.size = std::string(tokens[2].text);
    } else {
        return std::nullopt;
    }
    return entry;
}

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

std::optional<FtpEntry> parseListLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(line[0]))) return parseDosLine(line);
    return parseUnixLine(line);
}

std::optional<FtpEntry> parseMlsdLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
    FtpEntry entry;
    entry.name = std::string(line.substr(space + 1));
    std::string_view facts = line.substr(0, space);
    std::string type;
    while (!facts.empty()) {
        const auto semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const auto eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = lowerCase(fact.substr(0, eq));
        const std::string_view value = fact.substr(eq + 1);
        if (key == "type") type = lowerCase(value);
        else if (key == "size" || key == "sizd") entry.size = std::string(value);
    }
    if (type == "cdir" || type == "pdir") return std::nullopt;
    if (type == "dir") {
        entry.kind = FtpEntry::Kind::Directory;
        entry.size.clear();
    }
    return entry;
}

std::vector<FtpEntry> parseListing(std::string_view reply, bool machineListing)
{
    std::vector<FtpEntry> entries;
    std::size_t start = 0;
    while (start < reply.size()) {
        auto end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        auto entry = machineListing ? parseMlsdLine(line) : parseListLine(line);
        if (entry && entry->name != "." && entry->name != "..") entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string listingDocument(const std::vector<FtpEntry>& entries)
{
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("listing");
    for (const auto& entry : entries) {
        if (entry.kind == FtpEntry::Kind::Directory) {
            root.append_child("dir").text().set(entry.name.c_str());
        } else {
            pugi::xml_node file = root.append_child("file");
            file.append_child("name").text().set(entry.name.c_str());
            file.append_child("size").text().set(entry.size.c_str());
        }
    }
    std::ostringstream out;
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

}  // namespace kv
