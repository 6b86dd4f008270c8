/*
 * Loads an initialisation file once into lines_, held as UTF-8 text without line ends, and
 * remembers its encoding and line-end style. Reads scan lines_ afresh through findKey on every
 * call. Each write edits lines_ in memory, then save() turns all of lines_ back into bytes with
 * serialise() and replaces the file through ReplacementFile. When save() fails, the write restores
 * the earlier lines_, so memory keeps matching the disk.
 */
#include "app/settings.h"

#include "app/replacementfile.h"
#include "app/startupsettings.h"
#include "app/text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kv {
namespace {

const std::string Utf8Bom = "\xEF\xBB\xBF";

bool isSectionLine(const std::string& trimmed) { return !trimmed.empty() && trimmed.front() == '['; }

std::string sectionName(const std::string& trimmed)
{
    const auto close = trimmed.find(']');
    return trimBlanks(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

bool isCommentLine(const std::string& trimmed) { return !trimmed.empty() && trimmed.front() == ';'; }

// A line break inside a value would split the line; it becomes a blank.
std::string singleLine(std::string value)
{
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) { load(); }

void TIniFile::load()
{
    // A missing or unreadable file leaves lines_ empty and the encoding and line-end defaults in
    // place, so a first write starts from those.
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string bytes = buffer.str();

    // Text is kept as it is only when it starts with the byte order mark, or is valid UTF-8 whose
    // utf8Length differs from its byte count. Anything else is converted from code page 1251 and
    // is later written back in it.
    if (bytes.rfind(Utf8Bom, 0) == 0) {
        encoding_ = Encoding::Utf8WithBom;
        bytes.erase(0, Utf8Bom.size());
    } else if (isValidUtf8(bytes) && utf8Length(bytes) != bytes.size()) {
        encoding_ = Encoding::Utf8;
    } else {
        encoding_ = Encoding::Cp1251;
        bytes = cp1251ToUtf8(bytes);
    }

    const auto firstLf = bytes.find('\n');
    // The first line's ending sets the style used on save: "a=1\r\nb=2\n" gives CRLF, and a file
    // with no LF keeps the CRLF default.
    if (firstLf != std::string::npos) lineEnd_ = (firstLf > 0 && bytes[firstLf - 1] == '\r') ? "\r\n" : "\n";

    std::size_t start = 0;
    // A final LF ends the loop without an empty last entry: "a\nb\n" gives {"a", "b"}, and
    // serialise adds the line end after every line, so that LF comes back.
    while (start < bytes.size()) {
        auto end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
}

int TIniFile::findKey(const std::string& section, const std::string& key) const
{
    // Keys before the first section header belong to no section and are never found. A later
    // header with the same name turns matching on again.
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::string trimmed = trimBlanks(lines_[i]);
        if (isSectionLine(trimmed)) {
            inSection = equalsIgnoringCase(sectionName(trimmed), section);
            continue;
        }
        if (!inSection || isCommentLine(trimmed)) continue;
        const auto eq = trimmed.find('=');
        if (eq != std::string::npos && equalsIgnoringCase(trimBlanks(trimmed.substr(0, eq)), key))
            return static_cast<int>(i);
    }
    return -1;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const
{
    const int index = findKey(section, key);
    if (index < 0) return defaultValue;
    const std::string& line = lines_[static_cast<std::size_t>(index)];
    // The value is everything after the first '=', so it may itself hold '='; it is trimmed and
    // then cut by utf8Prefix to MaxValueLength.
    return utf8Prefix(trimBlanks(line.substr(line.find('=') + 1)), MaxValueLength);
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const
{
    const auto value = parseInteger(ReadString(section, key, ""));
    return value ? *value : defaultValue;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const
{
    const auto value = parseInteger(ReadString(section, key, ""));
    return value ? *value != 0 : defaultValue;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    const std::vector<std::string> previous = lines_;
    const std::string newLine = key + "=" + singleLine(value);
    const int index = findKey(section, key);
    if (index >= 0) {
        std::string& line = lines_[static_cast<std::size_t>(index)];
        // An existing key keeps the spelling and case it has in the file; only the text after '='
        // is replaced.
        line = trimBlanks(line.substr(0, line.find('='))) + "=" + singleLine(value);
    } else {
        // Insert after the last entry of the first section of that name.
        int sectionStart = -1;
        int lastEntry = -1;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const std::string trimmed = trimBlanks(lines_[i]);
            if (isSectionLine(trimmed)) {
                if (sectionStart >= 0) break;
                if (equalsIgnoringCase(sectionName(trimmed), section)) sectionStart = lastEntry = static_cast<int>(i);
            } else if (sectionStart >= 0 && !trimmed.empty()) {
                lastEntry = static_cast<int>(i);
            }
        }
        if (sectionStart >= 0) {
            lines_.insert(lines_.begin() + lastEntry + 1, newLine);
        } else {
            // A missing section is appended, after a blank line unless the file is empty or
            // already ends in one.
            if (!lines_.empty() && !trimBlanks(lines_.back()).empty()) lines_.emplace_back();
            lines_.push_back("[" + section + "]");
            lines_.push_back(newLine);
        }
    }
    if (save()) return true;
    lines_ = previous;
    return false;
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int value)
{
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& key, bool value)
{
    return WriteString(section, key, value ? "1" : "0");
}

std::string TIniFile::WriteError() const { return "Unable to write to " + path_; }

std::string TIniFile::serialise() const
{
    std::string text;
    for (const auto& line : lines_) text += line + lineEnd_;
    switch (encoding_) {
    case Encoding::Utf8WithBom:
        return Utf8Bom + text;
    case Encoding::Utf8:
        return text;
    case Encoding::Cp1251:
        break;
    }
    // Text that does not fit code page 1251 goes out as UTF-8 with the mark. encoding_ stays code
    // page 1251, so each later save tries the code page again.
    if (auto bytes = utf8ToCp1251(text)) return *bytes;
    return Utf8Bom + text;
}

bool TIniFile::save()
{
    // A read-only settings file is refused like the classic routines do,
    // although the folder would allow replacing it.
    if (::access(path_.c_str(), F_OK) == 0 && ::access(path_.c_str(), W_OK) != 0) {
        writeErrorReason_ = std::strerror(errno);
        return false;
    }
    ReplacementFile file(path_, ReplacementFile::NewFileMode::Private);
    if (!file.ok()) {
        writeErrorReason_ = file.error();
        return false;
    }
    const std::string data = serialise();
    // The data is written from offset 0 of the descriptor ReplacementFile holds, and commit is
    // reached only after every byte was written.
    if (!writeAllAt(file.fd(), data.data(), data.size(), 0)) {
        writeErrorReason_ = std::strerror(errno);
        return false;
    }
    if (!file.commit(true)) {
        writeErrorReason_ = file.error();
        return false;
    }
    writeErrorReason_.clear();
    return true;
}

}  // namespace kv
