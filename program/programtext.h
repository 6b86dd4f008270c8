// A part program's text line by line from any offset, so that a program of
// millions of blocks is read without holding it: from memory or from a file
// through a buffer. A line longer than MaxLineBytes is read as its first
// MaxLineBytes, the rest skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv::program {

constexpr std::size_t MaxLineBytes = 64 * 1024;

class ProgramText {
public:
    virtual ~ProgramText() = default;
    // The line beginning at `offset` (without its line break) and where the
    // next one begins; false at the end of the text. The view holds until
    // the next call.
    virtual bool lineAt(std::uint64_t offset, std::string_view& line, std::uint64_t& next) = 0;
    virtual std::uint64_t size() const = 0;
    // Another reader of the same text, with a position of its own.
    virtual std::unique_ptr<ProgramText> another() const = 0;
};

class TextInMemory : public ProgramText {
public:
    explicit TextInMemory(std::string_view text) : text_(text) {}
    // Keeps the text itself.
    explicit TextInMemory(std::string&& text) : owned_(std::make_unique<std::string>(std::move(text))), text_(*owned_) {}
    bool lineAt(std::uint64_t offset, std::string_view& line, std::uint64_t& next) override;
    std::uint64_t size() const override { return text_.size(); }
    // Reads this one's text, which must outlive it.
    std::unique_ptr<ProgramText> another() const override { return std::make_unique<TextInMemory>(text_); }

private:
    std::unique_ptr<std::string> owned_;
    std::string_view text_;
};

class TextInFile : public ProgramText {
public:
    TextInFile() = default;
    TextInFile(const TextInFile&) = delete;
    TextInFile& operator=(const TextInFile&) = delete;
    ~TextInFile() override;
    // False when the path is no regular file that can be read.
    bool open(const std::string& path);
    bool lineAt(std::uint64_t offset, std::string_view& line, std::uint64_t& next) override;
    std::uint64_t size() const override { return size_; }
    std::unique_ptr<ProgramText> another() const override;

private:
    bool fill(std::uint64_t offset);

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string buffer_;
    std::uint64_t bufferStart_ = 0;
    std::size_t bufferLength_ = 0;
};

// Where the line `line` (from 1) of a text begins; the text's size past its end.
std::size_t offsetOfLine(std::string_view text, int line);
// The line `line` (from 1) of a text, without its line break; empty past the end.
std::string_view lineOfText(std::string_view text, int line);

}  // namespace kv::program
