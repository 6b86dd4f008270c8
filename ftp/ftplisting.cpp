/*
 * Turns FTP directory listing replies into FtpEntry values and writes the listing document.
 * ListingLineSplitter takes reply bytes in pieces, cuts them at '\n' and hands each line to
 * parseMlsdLine or parseListLine, depending on the listing kind. parseListLine sends a line that
 * starts with a digit to the DOS parser and any other line to the Unix parser, which finds the
 * date by its shape. parseListing runs one splitter over a whole reply. ListingDocumentWriter
 * appends escaped elements to a string that its constructor opens and finish closes.
 */
#include "ftp/ftplisting.h"

#include "core/text.h"

#include "ftp/ftpnames.h"

#include <algorithm>
#include <cctype>

namespace kv {
namespace {

// An empty token is not digits.
bool isDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

int numberOf(std::string_view digits)
{
    int value = 0;
    // Only the first six digits are read, so the value stays within int; callers pass at most
    // four.
    for (char c : digits.substr(0, 6)) value = value * 10 + (c - '0');
    return value;
}

bool isDay(std::string_view token)
{
    if (!isDigits(token) || token.size() > 2) return false;
    const int day = numberOf(token);
    return day >= 1 && day <= 31;
}

// "12:30" or "12:30:59".
bool isTime(std::string_view token)
{
    if (token.size() != 5 && token.size() != 8) return false;
    if (token[2] != ':' || !isDigits(token.substr(0, 2)) || !isDigits(token.substr(3, 2))) return false;
    if (token.size() == 8 && (token[5] != ':' || !isDigits(token.substr(6, 2)))) return false;
    return numberOf(token.substr(0, 2)) < 24 && numberOf(token.substr(3, 2)) < 60;
}

bool isYear(std::string_view token)
{
    // Four digits from 1900 to 2199.
    return token.size() == 4 && isDigits(token) && numberOf(token) >= 1900 && numberOf(token) <= 2199;
}

// "2026-01-05".
bool isIsoDate(std::string_view token)
{
    // Month 1 to 12 and day 1 to 31; the day is not checked against the month.
    return token.size() == 10 && token[4] == '-' && token[7] == '-' && isYear(token.substr(0, 4)) &&
           isDigits(token.substr(5, 2)) && isDigits(token.substr(8, 2)) && numberOf(token.substr(5, 2)) >= 1 &&
           numberOf(token.substr(5, 2)) <= 12 && isDay(token.substr(8, 2));
}

// A month's name in any language: "Jan", "янв", "Mär", "déc.".
bool isMonthWord(std::string_view token)
{
    // Any byte from 0x80 up counts as a letter, so UTF-8 month names pass; digits and the listed
    // separators rule out times, sizes and dates, while a trailing '.' is allowed.
    if (token.empty() || token.size() > 16) return false;
    bool letter = false;
    for (unsigned char c : token) {
        if (std::isdigit(c) || c == ':' || c == '-' || c == '/' || c == ',') return false;
        if (std::isalpha(c) || c >= 0x80) letter = true;
    }
    return letter;
}

struct Token {
    std::string_view text;
    std::size_t end;  // offset just past the token
};

// Splits on blanks and tabs into at most maxTokens tokens, leaving the rest unsplit; each token's
// end offset lets callers cut a name from the raw line with its inner blanks kept.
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

// The number of tokens of a date starting at tokens[i], or 0.
std::size_t dateLength(const std::vector<Token>& tokens, std::size_t i)
{
    // Positions past the last token read as empty, which no date test accepts.
    const auto at = [&](std::size_t k) { return i + k < tokens.size() ? tokens[i + k].text : std::string_view(); };
    // "2026-01-05 12:30" gives 2, "Jan 05 12:30" and "05 janv. 2024" give 3, anything else 0.
    if (isIsoDate(at(0)) && isTime(at(1))) return 2;
    const bool timeOrYear = isTime(at(2)) || isYear(at(2));
    if (timeOrYear && isMonthWord(at(0)) && isDay(at(1))) return 3;
    if (timeOrYear && isDay(at(0)) && isMonthWord(at(1))) return 3;
    return 0;
}

// "drwxr-xr-x 2 user group 4096 Jan 01 12:00 name"; owner or group may be
// missing, a device shows "major, minor" in place of the size.
std::optional<FtpEntry> parseUnixLine(std::string_view line)
{
    // The caller has already ruled out an empty line.
    const char type = line[0];
    if (std::string_view("-dlcbps").find(type) == std::string_view::npos) return std::nullopt;
    const auto tokens = tokenise(line, 16);
    // permissions, links, owner: the size comes at the earliest after them.
    for (std::size_t i = 3; i < tokens.size(); ++i) {
        const std::size_t length = dateLength(tokens, i);
        if (length == 0 || !isDigits(tokens[i - 1].text)) continue;
        // One blank separates the date from the name; further blanks belong to it.
        const std::size_t nameStart = tokens[i + length - 1].end + 1;
        // A line that ends right after the date has no name.
        if (nameStart > line.size()) return std::nullopt;
        std::string_view name = line.substr(nameStart);
        FtpEntry entry;
        if (type == 'd') {
            entry.kind = FtpEntry::Kind::Directory;
        } else {
            entry.size = std::string(tokens[i - 1].text);
            const std::string_view before = tokens[i - 2].text;
            // A device shows "8, 1": the tokens "8," and "1" become the size "8, 1".
            if (i >= 3 && before.size() > 1 && before.back() == ',' && isDigits(before.substr(0, before.size() - 1)))
                entry.size = std::string(before) + " " + entry.size;
        }
        if (type == 'l') {
            entry.link = true;
            const auto arrow = name.find(" -> ");
            // "name -> target" is cut at the first " -> ", so the link keeps its own name.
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
    // Date, time, then size or <DIR>; the name is the rest of the line after the blanks that
    // follow, with its inner blanks kept.
    const auto tokens = tokenise(line, 3);
    if (tokens.size() < 3) return std::nullopt;
    const std::string_view date = tokens[0].text;
    // A US date is recognised only by dashes at offsets 2 and 5.
    const bool usDate = date.size() >= 8 && date[2] == '-' && date[5] == '-';
    if (!usDate && !isIsoDate(date)) return std::nullopt;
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

void appendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

}  // namespace

std::optional<FtpEntry> parseListLine(std::string_view line)
{
    // A CRLF line ending leaves a '\r' after the split at '\n'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(line[0]))) return parseDosLine(line);
    return parseUnixLine(line);
}

std::optional<FtpEntry> parseMlsdLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto space = line.find(' ');
    // Facts run up to the first space and the name follows it; a line without a name gives
    // nothing.
    if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
    FtpEntry entry;
    entry.name = std::string(line.substr(space + 1));
    std::string_view facts = line.substr(0, space);
    std::string type;
    while (!facts.empty()) {
        const auto semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        // After the last ';' the rest is empty, which ends the loop; a fact without '=' is
        // skipped.
        facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const auto eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = lowerCase(fact.substr(0, eq));
        const std::string_view value = fact.substr(eq + 1);
        // Fact names and the type are compared case-insensitively; "sizd" is a folder's size.
        if (key == "type") type = lowerCase(value);
        else if (key == "size" || key == "sizd") entry.size = std::string(value);
    }
    // The listed folder and its parent appear as cdir and pdir and are not entries.
    if (type == "cdir" || type == "pdir") return std::nullopt;
    if (type == "dir") {
        entry.kind = FtpEntry::Kind::Directory;
        entry.size.clear();
    }
    // A link keeps its File kind and only sets the flag.
    entry.link = type.rfind("os.unix=slink", 0) == 0 || type.rfind("os.unix=symlink", 0) == 0;
    return entry;
}

void ListingLineSplitter::line(std::string_view text)
{
    auto entry = machineListing_ ? parseMlsdLine(text) : parseListLine(text);
    // "." and ".." are dropped from both listing kinds.
    if (entry && entry->name != "." && entry->name != "..") onEntry_(std::move(*entry));
}

void ListingLineSplitter::feed(std::string_view bytes)
{
    // partial_ holds an unfinished line between calls; once overlong, later pieces are ignored and
    // finish hands on nothing.
    while (!bytes.empty() && !overlong_) {
        const auto lf = bytes.find('\n');
        // Counts the held part plus this piece up to '\n' (the whole piece when there is none):
        // 65000 held plus 600 more with no newline passes 65536.
        if (partial_.size() + std::min(lf, bytes.size()) > MaxLineLength) {
            overlong_ = true;
            partial_.clear();
            return;
        }
        if (lf == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            // With nothing held, the line is parsed straight from the piece without copying.
            line(bytes.substr(0, lf));
        } else {
            partial_.append(bytes.substr(0, lf));
            line(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(lf + 1);
    }
}

void ListingLineSplitter::finish()
{
    // A last line with no newline is handed on here.
    if (!partial_.empty() && !overlong_) line(partial_);
    partial_.clear();
}

std::vector<FtpEntry> parseListing(std::string_view reply, bool machineListing)
{
    std::vector<FtpEntry> entries;
    ListingLineSplitter splitter(machineListing, [&entries](FtpEntry&& entry) { entries.push_back(std::move(entry)); });
    splitter.feed(reply);
    splitter.finish();
    return entries;
}

// Opens the root element that finish closes.
ListingDocumentWriter::ListingDocumentWriter() : text_("<listing>") {}

void ListingDocumentWriter::add(const FtpEntry& shown, const std::string& rawName)
{
    const bool raw = rawName != shown.name;
    // A plain folder is written as bare text; a folder with raw bytes or a link flag holds its
    // name followed by those children.
    if (shown.kind == FtpEntry::Kind::Directory && !raw && !shown.link) {
        text_ += "<dir>";
        appendEscaped(text_, shown.name);
        text_ += "</dir>";
        return;
    }
    if (shown.kind == FtpEntry::Kind::Directory) {
        // <dir> reads its own text only: the extra children follow the name.
        text_ += "<dir>";
        appendEscaped(text_, shown.name);
    } else {
        text_ += "<file><name>";
        appendEscaped(text_, shown.name);
        text_ += "</name><size>";
        // The size text also goes through displayName, as it is the server's own text.
        appendEscaped(text_, displayName(shown.size));
        text_ += "</size>";
    }
    // The raw bytes go in hexadecimal only when they differ from the shown name.
    if (raw) text_ += "<raw>" + hexText(rawName) + "</raw>";
    if (shown.link) text_ += "<link>1</link>";
    text_ += shown.kind == FtpEntry::Kind::Directory ? "</dir>" : "</file>";
}

std::string ListingDocumentWriter::finish()
{
    text_ += "</listing>";
    return std::move(text_);
}

}  // namespace kv
