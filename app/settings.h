// The settings file: a classic initialisation file (sections in brackets,
// key=value lines) read and written by section and key.
//
// Reading follows the classic rules: section and key names match without
// regard to case, the first of two equal keys wins, blanks around keys and
// values are ignored, lines starting with ';' are comments, CRLF and LF line
// ends both work, and a value is read up to 2047 characters.
//
// Every write goes to disk before it returns and changes only its own line:
// the whole file is written to a temporary file beside it, which then
// replaces the old one, so the file on disk is always either the old or the
// new one. A file this object creates is readable by its owner only.
//
// Files are read as UTF-8 when they start with a byte order mark or are valid
// UTF-8, otherwise as code page 1251 (the encoding of files written on
// Windows). A file is written back in code page 1251 while every value fits
// it; a value outside that code page switches the file to UTF-8 with a byte
// order mark instead of losing characters.
#pragma once

#include <string>
#include <vector>

namespace kv {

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

    // "Unable to write to <path>" after a refused write.
    std::string WriteError() const;
    // The system's reason for the last refused write.
    const std::string& WriteErrorReason() const { return writeErrorReason_; }

    static constexpr std::size_t MaxValueLength = 2047;

private:
    enum class Encoding { Cp1251, Utf8, Utf8WithBom };

    void load();
    // Index of the line holding the key, or -1.
    int findKey(const std::string& section, const std::string& key) const;
    bool save();
    std::string serialise() const;

    std::string path_;
    std::vector<std::string> lines_;  // UTF-8, without line ends
    std::string lineEnd_ = "\r\n";
    Encoding encoding_ = Encoding::Cp1251;
    std::string writeErrorReason_;
};

}  // namespace kv
