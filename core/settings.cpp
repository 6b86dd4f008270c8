#include "core/settings.h"

#include "core/replacementfile.h"
#include "core/startupsettings.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace kv {
namespace {

const std::string Utf8Bom = "\xEF\xBB\xBF";

enum class Encoding { Cp1251, Utf8, Utf8WithBom };

struct Line {
    std::string bytes;  // in the file's encoding, without the line end
    std::string end;    // "\r\n", "\n" or nothing for a last line without one
};

// A line break inside a value would split the line; it becomes a blank.
std::string singleLine(std::string value)
{
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

// "section\nkey" folded: one key of a section whatever the letter case.
std::string keyId(const std::string& section, const std::string& key) { return foldCase(section) + '\n' + foldCase(key); }

// The file's lines as they are on disk, each also decoded once.
struct IniText {
    Encoding encoding = Encoding::Cp1251;
    std::vector<Line> lines;
    std::vector<std::string> texts;  // each line as UTF-8

    // `decodeLines`: every line is decoded at once, as writing and the
    // index need; a single read decodes only the lines it passes.
    explicit IniText(std::string bytes, bool decodeLines = true)
    {
        if (bytes.rfind(Utf8Bom, 0) == 0) {
            encoding = Encoding::Utf8WithBom;
            bytes.erase(0, Utf8Bom.size());
        } else if (isValidUtf8(bytes) && utf8Length(bytes) != bytes.size()) {
            encoding = Encoding::Utf8;
        }
        std::size_t start = 0;
        while (start < bytes.size()) {
            auto lf = bytes.find('\n', start);
            Line line;
            if (lf == std::string::npos) {
                line.bytes = bytes.substr(start);
                start = bytes.size();
            } else {
                const bool crlf = lf > start && bytes[lf - 1] == '\r';
                line.bytes = bytes.substr(start, lf - start - (crlf ? 1 : 0));
                line.end = crlf ? "\r\n" : "\n";
                start = lf + 1;
            }
            lines.push_back(std::move(line));
        }
        if (decodeLines) decodeAll();
    }

    std::string decoded(const Line& line) const { return encoding == Encoding::Cp1251 ? cp1251ToUtf8(line.bytes) : line.bytes; }

    void decodeAll()
    {
        texts.clear();
        texts.reserve(lines.size());
        for (const Line& line : lines) texts.push_back(decoded(line));
    }

    const std::string& text(std::size_t i) const { return texts[i]; }
    // Line i as UTF-8, decoded now where the lines were not decoded at once.
    std::string lineText(std::size_t i) const { return i < texts.size() ? texts[i] : decoded(lines[i]); }

    // The value of "key=value" as a read gives it.
    static std::string valueIn(const std::string& line)
    {
        return utf8Prefix(trimBlanks(std::string_view(line).substr(line.find('=') + 1)), TIniFile::MaxValueLength);
    }

    // One key's value: the first line that holds it in a section of that
    // name, found by a scan that stops there.
    std::optional<std::string> valueOf(const std::string& section, const std::string& key) const
    {
        const std::string wantedSection = foldCase(section), wantedKey = foldCase(key);
        bool inSection = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string line = lineText(i);
            const std::string trimmed = trimBlanks(line);
            if (isSection(trimmed)) {
                inSection = foldCase(sectionName(trimmed)) == wantedSection;
                continue;
            }
            if (!inSection || trimmed.empty() || trimmed.front() == ';') continue;
            const auto eq = trimmed.find('=');
            if (eq != std::string::npos && foldCase(trimBlanks(trimmed.substr(0, eq))) == wantedKey) return valueIn(trimmed);
        }
        return std::nullopt;
    }

    // The line end new lines get: the file's first one.
    std::string lineEnd() const
    {
        for (const auto& line : lines)
            if (!line.end.empty()) return line.end;
        return "\r\n";
    }

    static bool isSection(const std::string& trimmed) { return !trimmed.empty() && trimmed.front() == '['; }

    static std::string sectionName(const std::string& trimmed)
    {
        const auto close = trimmed.find(']');
        return trimBlanks(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }

    // The number of key lines in the first section of that name.
    int keyCount(const std::string& section) const
    {
        bool inSection = false;
        int count = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string trimmed = trimBlanks(lineText(i));
            if (isSection(trimmed)) {
                if (inSection) break;
                inSection = equalsIgnoringCase(sectionName(trimmed), section);
            } else if (inSection && trimmed.find('=') != std::string::npos && trimmed.front() != ';') {
                ++count;
            }
        }
        return count;
    }

    // Where each key is, and where each section's keys end, in one pass.
    struct Index {
        // keyId → the line of its first occurrence in a section of that name.
        std::unordered_map<std::string, std::size_t> keys;
        // Folded section name → the last non-blank line of the first
        // section of that name (its heading when it has none).
        std::unordered_map<std::string, std::size_t> sectionEnds;
    };
    Index index() const
    {
        Index found;
        std::string section;
        bool inSection = false;
        bool firstOfItsName = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string trimmed = trimBlanks(text(i));
            if (isSection(trimmed)) {
                section = foldCase(sectionName(trimmed));
                inSection = true;
                firstOfItsName = found.sectionEnds.emplace(section, i).second;
                continue;
            }
            if (!inSection || trimmed.empty()) continue;
            if (firstOfItsName) found.sectionEnds[section] = i;
            if (trimmed.front() == ';') continue;
            const auto eq = trimmed.find('=');
            if (eq != std::string::npos) found.keys.emplace(section + '\n' + foldCase(trimBlanks(trimmed.substr(0, eq))), i);
        }
        return found;
    }

    // Every key's value as a read gives it (the first of equal keys wins).
    std::unordered_map<std::string, std::string> values() const
    {
        std::unordered_map<std::string, std::string> found;
        for (const auto& [id, line] : index().keys) found.emplace(id, valueIn(texts[line]));
        return found;
    }

    // Stores UTF-8 text as line i; a text code page 1251 cannot hold turns
    // the whole file into UTF-8 with a byte order mark.
    void setLine(std::size_t i, const std::string& utf8)
    {
        if (encoding == Encoding::Cp1251 && !utf8ToCp1251(utf8)) becomeUtf8();
        lines[i].bytes = encoding == Encoding::Cp1251 ? *utf8ToCp1251(utf8) : utf8;
        texts[i] = utf8;
    }

    void becomeUtf8()
    {
        for (std::size_t i = 0; i < lines.size(); ++i) lines[i].bytes = texts[i];
        encoding = Encoding::Utf8WithBom;
    }

    // Writes the values, each key where the file has it, new keys after the
    // last line of their section's first occurrence, new sections at the
    // end; true when anything changed. One pass over the file for them all.
    bool write(const std::vector<IniValue>& values)
    {
        const Index found = index();
        struct NewKey {
            std::string section;
            std::string line;  // "key=value"
        };
        std::vector<NewKey> added;
        std::unordered_map<std::string, std::size_t> addedAt;  // keyId → index in `added`
        bool changed = false;
        for (const IniValue& entry : values) {
            const std::string value = singleLine(entry.value);
            const std::string id = keyId(entry.section, entry.key);
            if (const auto at = found.keys.find(id); at != found.keys.end()) {
                const std::string& line = texts[at->second];
                if (trimBlanks(std::string_view(line).substr(line.find('=') + 1)) == trimBlanks(value)) continue;
                setLine(at->second, trimBlanks(line.substr(0, line.find('='))) + "=" + value);
            } else if (const auto pending = addedAt.find(id); pending != addedAt.end()) {
                added[pending->second].line = entry.key + "=" + value;
            } else {
                addedAt.emplace(id, added.size());
                added.push_back({entry.section, entry.key + "=" + value});
            }
            changed = true;
        }
        if (added.empty()) return changed;
        if (encoding == Encoding::Cp1251 &&
            std::any_of(added.begin(), added.end(), [](const NewKey& key) { return !utf8ToCp1251(key.line) || !utf8ToCp1251(key.section); }))
            becomeUtf8();

        // Keys of sections the file has, by the line they follow; the others
        // in new sections, in the order they came.
        std::unordered_map<std::size_t, std::vector<std::string>> after;
        std::vector<std::pair<std::string, std::vector<std::string>>> fresh;
        std::unordered_map<std::string, std::size_t> freshAt;
        for (const NewKey& key : added) {
            const std::string section = foldCase(key.section);
            if (const auto end = found.sectionEnds.find(section); end != found.sectionEnds.end()) {
                after[end->second].push_back(key.line);
            } else {
                const auto [at, made] = freshAt.emplace(section, fresh.size());
                if (made) fresh.push_back({key.section, {}});
                fresh[at->second].second.push_back(key.line);
            }
        }
        const std::string end = lineEnd();
        std::vector<Line> written;
        std::vector<std::string> writtenTexts;
        const auto add = [&](const std::string& utf8) {
            // A last line that ends in CR keeps it only behind a CR LF.
            if (!written.empty() && written.back().end.empty())
                written.back().end = !written.back().bytes.empty() && written.back().bytes.back() == '\r' ? "\r\n" : end;
            written.push_back({encoding == Encoding::Cp1251 ? *utf8ToCp1251(utf8) : utf8, end});
            writtenTexts.push_back(utf8);
        };
        for (std::size_t i = 0; i < lines.size(); ++i) {
            written.push_back(lines[i]);
            writtenTexts.push_back(texts[i]);
            if (const auto keys = after.find(i); keys != after.end())
                for (const std::string& line : keys->second) add(line);
        }
        for (const auto& [section, keys] : fresh) {
            if (!writtenTexts.empty() && !trimBlanks(writtenTexts.back()).empty()) add("");
            add("[" + section + "]");
            for (const std::string& line : keys) add(line);
        }
        lines = std::move(written);
        texts = std::move(writtenTexts);
        return true;
    }

    // Takes out every section the predicate names, its heading, its lines
    // and the blank line before it; true when there was one.
    bool eraseSections(const std::function<bool(const std::string&)>& erased)
    {
        bool any = false;
        std::vector<Line> kept;
        bool skipping = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string trimmed = trimBlanks(text(i));
            if (isSection(trimmed)) {
                skipping = erased(sectionName(trimmed));
                if (skipping) {
                    any = true;
                    while (!kept.empty() && trimBlanks(kept.back().bytes).empty()) kept.pop_back();
                }
            }
            if (!skipping) kept.push_back(lines[i]);
        }
        // The file keeps a line end after its last line when it had one.
        if (any && !kept.empty() && kept.back().end.empty() && !lines.empty() && !lines.back().end.empty())
            kept.back().end = lines.back().end;
        lines = std::move(kept);
        decodeAll();
        return any;
    }

    std::string bytes() const
    {
        std::string out = encoding == Encoding::Utf8WithBom ? Utf8Bom : std::string();
        for (const auto& line : lines) out += line.bytes + line.end;
        return out;
    }
};

// The whole file, if it is no larger than `limit` (a file may grow while
// it is read).
bool readAll(int fd, std::string& bytes, std::int64_t limit)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(bytes.size()) > limit) {
            errno = EFBIG;
            return false;
        }
    }
}

bool lock(int fd, int operation)
{
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {}

bool TIniFile::contents(std::string& bytes) const
{
    if (Refused()) return false;
    if (held_) {
        bytes = *held_;
        return true;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= MaxFileSize && lock(fd, LOCK_SH) &&
                      readAll(fd, bytes, MaxFileSize);
    ::close(fd);
    return read;
}

void TIniFile::Refuse(std::string reason)
{
    refusal_ = std::move(reason);
    held_.reset();
    heldValues_.reset();
}

void TIniFile::HoldReads()
{
    held_.reset();
    heldValues_.reset();
    std::string bytes;
    held_ = std::make_shared<const std::string>(contents(bytes) ? std::move(bytes) : std::string());
    // Parsed once: a read is then a look-up, whatever the file's size.
    heldValues_ = std::make_shared<const std::unordered_map<std::string, std::string>>(IniText(*held_).values());
}

int TIniFile::KeyCount(const std::string& section) const
{
    std::string bytes;
    if (!contents(bytes)) return 0;
    const IniText text(std::move(bytes), false);
    return text.keyCount(section);
}

std::int64_t TIniFile::OversizedBytes() const
{
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= MaxFileSize) return 0;
    return info.st_size;
}

bool TIniFile::find(const std::string& section, const std::string& key, std::string& value) const
{
    if (Refused()) return false;
    if (heldValues_) {
        const auto found = heldValues_->find(keyId(section, key));
        if (found == heldValues_->end()) return false;
        value = found->second;
        return true;
    }
    std::string bytes;
    if (!contents(bytes)) return false;
    const auto found = IniText(std::move(bytes), false).valueOf(section, key);
    if (!found) return false;
    value = *found;
    return true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const
{
    std::string value;
    return find(section, key, value) ? value : defaultValue;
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
    return WriteValues({{section, key, value}});
}

bool TIniFile::WriteValues(const std::vector<IniValue>& values) { return ReplaceSections(nullptr, values); }

bool TIniFile::ReplaceSections(const std::function<bool(const std::string&)>& erased, const std::vector<IniValue>& values)
{
    const auto refuse = [this](const std::string& reason) {
        writeErrorReason_ = reason;
        return false;
    };
    if (Refused()) return refuse(refusal_);
    // The file is locked for the whole read, change and replacement. A
    // writer that locked a file another one has just replaced starts again
    // on the new file.
    FileDescriptor file;
    bool created = false;
    for (;;) {
        file.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (file.get() < 0 && errno == ENOENT) {
            file.reset(::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
            // Made meanwhile by another writer, unless it is a link to a
            // missing file, which exists for O_EXCL only.
            struct stat entry {};
            if (file.get() < 0 && errno == EEXIST && ::lstat(path_.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
                return refuse("a symbolic link to a missing file");
            if (file.get() < 0 && errno == EEXIST) continue;
            created = file.get() >= 0;
        }
        if (file.get() < 0) return refuse(std::strerror(errno));
        if (!lock(file.get(), LOCK_EX)) return refuse(std::strerror(errno));
        struct stat locked {}, current {};
        if (::fstat(file.get(), &locked) != 0) return refuse(std::strerror(errno));
        if (!S_ISREG(locked.st_mode)) return refuse("not a regular file");
        if (locked.st_size > MaxFileSize) return refuse("the file is larger than 1 MiB: not a settings file");
        if (::stat(path_.c_str(), &current) == 0 && current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) break;
    }
    const auto removeCreated = [&] {
        if (created) ::unlink(path_.c_str());
    };

    // A read-only settings file is refused like the classic routines do,
    // although the folder would allow replacing it.
    if (!created && ::access(path_.c_str(), W_OK) != 0) return refuse(std::strerror(errno));
    held_.reset();
    heldValues_.reset();
    std::string bytes;
    if (!readAll(file.get(), bytes, MaxFileSize)) return refuse(std::strerror(errno));

    IniText text(std::move(bytes));
    bool changed = erased && text.eraseSections(erased);
    changed = text.write(values) || changed;
    if (!changed) {
        writeErrorReason_.clear();
        return true;
    }
    const std::string data = text.bytes();
    // A file past the bound would be read as empty from then on: the write
    // is refused and the file stays as it was.
    if (static_cast<std::int64_t>(data.size()) > MaxFileSize) {
        removeCreated();
        return refuse("the settings would grow to " + std::to_string(data.size()) + " bytes, past the 1 MiB a settings file may have");
    }

    ReplacementFile replacement(path_, ReplacementFile::NewFileMode::Private, ReplacementFile::ClosedFolder::RewriteInPlace);
    if (!replacement.ok()) {
        removeCreated();
        return refuse(replacement.error());
    }
    if (!replacement.write(data.data(), data.size()) || !replacement.commit(true)) {
        removeCreated();
        return refuse(replacement.error());
    }
    writeErrorReason_.clear();
    return true;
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

}  // namespace kv
