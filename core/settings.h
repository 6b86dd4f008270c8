// The settings file: a classic initialisation file (sections in brackets,
// key=value lines) read and written by section and key.
//
// Reading follows the classic rules: section and key names match without
// regard to case, the first of two equal keys wins, blanks around keys and
// values are ignored, lines starting with ';' are comments, CRLF and LF line
// ends both work, and a value is read up to 2047 characters.
//
// Nothing is held between calls: every read and every write goes to the file
// as it is on disk at that moment, so two objects on one file, or two running
// copies of the program, never undo each other's writes. A write locks the
// file, reads it, changes its one line (every other line stays byte for
// byte, its line end included), and replaces the file atomically: a
// temporary file beside it, forced to disk, renamed over it. A file that
// exists but cannot be read is never replaced. A file this object creates is
// readable by its owner only.
//
// Files are read as UTF-8 when they start with a byte order mark or are valid
// UTF-8, otherwise as code page 1251 (the encoding of files written on
// Windows). A file is written back in code page 1251 while every value fits
// it; a value outside that code page switches the file to UTF-8 with a byte
// order mark instead of losing characters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv {

struct IniValue {
    std::string section;
    std::string key;
    std::string value;
    bool operator==(const IniValue&) const = default;
};

class TIniFile {
public:
    explicit TIniFile(std::string path);

    const std::string& FileName() const { return path_; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // The default when the key is absent or its value is not an integer.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
    // True for a non-zero integer, false for zero, the default otherwise.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

    // Each returns false when the file system refused the write; the file is
    // then as it was and WriteError() tells the operator what failed.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, int value);
    bool WriteBool(const std::string& section, const std::string& key, bool value);
    // The values in one replacement of the file, or none at all. A value the
    // key already holds is no change: a write of nothing but such values
    // leaves the file untouched.
    bool WriteValues(const std::vector<IniValue>& values);
    // The same after every section whose name `erased` accepts is taken out
    // whole (none when `erased` is empty); the sections written anew go at
    // the end of the file.
    bool ReplaceSections(const std::function<bool(const std::string&)>& erased, const std::vector<IniValue>& values);

    // "Unable to write to <path>" after a refused write.
    std::string WriteError() const;
    // The system's reason for the last refused write.
    const std::string& WriteErrorReason() const { return writeErrorReason_; }

    static constexpr std::size_t MaxValueLength = 2047;
    // A settings file larger than this is no settings file of ours: it is
    // read as empty (every key gives its default) and never written.
    static constexpr std::int64_t MaxFileSize = 1 << 20;

    // From now on reads look at the file as it is now, read once, instead of
    // reading it again for every key; a write of this object ends the hold.
    void HoldReads();
    // The number of keys in the section (the first section of that name).
    int KeyCount(const std::string& section) const;
    // The file's size when it is larger than MaxFileSize, else 0.
    std::int64_t OversizedBytes() const;

    // Makes this object leave its file alone for `reason`: every key gives
    // its default and every write is refused with that reason.
    void Refuse(std::string reason);
    bool Refused() const { return !refusal_.empty(); }

private:
    // The value of the key in the file as it is now, if it has one.
    bool find(const std::string& section, const std::string& key, std::string& value) const;
    // The file's bytes, from the hold or from disk; false when unreadable or
    // too large.
    bool contents(std::string& bytes) const;

    std::string path_;
    std::string writeErrorReason_;
    std::string refusal_;
    std::shared_ptr<const std::string> held_;
    // The held file's values by section and key, parsed once.
    std::shared_ptr<const std::unordered_map<std::string, std::string>> heldValues_;
};

}  // namespace kv
