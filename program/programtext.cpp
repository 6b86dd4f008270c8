/*
 * Reads a program's text one line at a time from any offset, either from a string in memory or
 * from a file through one buffer, and a caller walks the text by passing each call's `next` back
 * as the following offset. Each line handed out is a view into the reader's own storage, and the
 * file reader may refill its buffer on the next call. Lines are cut to MaxLineBytes. The two free
 * functions find a line by its number in a text held whole in memory.
 */
#include "program/programtext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::program {
namespace {

// A fill starts at the line wanted, so a line of up to twice MaxLineBytes, and every whole line
// after it in the buffer, comes from one read.
constexpr std::size_t BufferBytes = 2 * MaxLineBytes;

}  // namespace

std::size_t offsetOfLine(std::string_view text, int line)
{
    std::size_t offset = 0;
    for (int at = 1; at < line && offset < text.size(); ++at) {
        const std::size_t end = text.find('\n', offset);
        // With no final break, any line past the last one gives the text's size.
        if (end == std::string_view::npos) return text.size();
        offset = end + 1;
    }
    return offset;
}

std::string_view lineOfText(std::string_view text, int line)
{
    const std::size_t start = offsetOfLine(text, line);
    // Past the end, start is the size and the search finds nothing, so the substring is empty.
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool TextInMemory::lineAt(std::uint64_t offset, std::string_view& line, std::uint64_t& next)
{
    if (offset >= text_.size()) return false;
    const std::size_t end = text_.find('\n', offset);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    // A line longer than MaxLineBytes is cut, but `next` still points past its break, so its rest
    // is never read as a line of its own.
    line = text_.substr(offset, std::min<std::size_t>(stop - offset, MaxLineBytes));
    next = end == std::string_view::npos ? text_.size() : end + 1;
    return true;
}

TextInFile::~TextInFile()
{
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ProgramText> TextInFile::another() const
{
    auto reader = std::make_unique<TextInFile>();
    // A failed open is not reported here: that reader then finds no lines, as its descriptor is
    // invalid or its size stays 0.
    reader->open(path_);
    return reader;
}

bool TextInFile::open(const std::string& path)
{
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    // On failure size_ stays 0, so lineAt finds nothing; an opened descriptor is still kept for
    // the destructor to close.
    if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    size_ = static_cast<std::uint64_t>(status.st_size);
    buffer_.resize(BufferBytes);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return true;
}

bool TextInFile::fill(std::uint64_t offset)
{
    bufferStart_ = offset;
    bufferLength_ = 0;
    // Loops because pread may return fewer bytes than asked; an interrupted read is retried, while
    // an error or the end of the file stops with what has been read.
    while (bufferLength_ < buffer_.size()) {
        const ssize_t got = ::pread(fd_, buffer_.data() + bufferLength_, buffer_.size() - bufferLength_,
                                    static_cast<off_t>(offset + bufferLength_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bufferLength_ += static_cast<std::size_t>(got);
    }
    return bufferLength_ > 0;
}

bool TextInFile::lineAt(std::uint64_t offset, std::string_view& line, std::uint64_t& next)
{
    if (fd_ < 0 || offset >= size_) return false;
    // The line break at or after `offset` within what the buffer holds, or null when `offset` is
    // outside the buffer or no break follows it there.
    const auto inBuffer = [&]() -> const char* {
        if (offset < bufferStart_ || offset >= bufferStart_ + bufferLength_) return nullptr;
        const std::size_t from = static_cast<std::size_t>(offset - bufferStart_);
        return static_cast<const char*>(std::memchr(buffer_.data() + from, '\n', bufferLength_ - from));
    };
    const char* end = inBuffer();
    const bool reachesEnd = bufferStart_ + bufferLength_ >= size_;
    // The buffer is kept if it holds a break after `offset`, or holds `offset` and reaches the
    // file's end, where a last line without a break is whole. Otherwise the buffer is refilled
    // from `offset`.
    if (!end && !(reachesEnd && offset >= bufferStart_ && offset < bufferStart_ + bufferLength_)) {
        if (!fill(offset)) return false;
        end = inBuffer();
    }
    const char* start = buffer_.data() + (offset - bufferStart_);
    const char* stop = end ? end : buffer_.data() + bufferLength_;
    line = std::string_view(start, std::min<std::size_t>(static_cast<std::size_t>(stop - start), MaxLineBytes));
    if (end) {
        next = bufferStart_ + static_cast<std::uint64_t>(end - buffer_.data()) + 1;
        return true;
    }
    // A last line without a break ends at the file's size.
    if (bufferStart_ + bufferLength_ >= size_) {
        next = size_;
        return true;
    }
    // A line longer than the buffer: what follows it is found by reading on.
    // The line's view is copied first, as reading on reuses the buffer.
    std::string kept(line);
    std::uint64_t at = bufferStart_ + bufferLength_;
    next = size_;
    // Reads on in small pieces only to find the break, keeping none of them; with no break, the
    // line runs to the file's end.
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (const void* found = std::memchr(chunk, '\n', static_cast<std::size_t>(got))) {
            next = at + static_cast<std::uint64_t>(static_cast<const char*>(found) - chunk) + 1;
            break;
        }
        at += static_cast<std::uint64_t>(got);
    }
    // kept is at most MaxLineBytes, so it fits at the buffer's start, and the view stays valid
    // until the next call.
    std::memcpy(buffer_.data(), kept.data(), kept.size());
    bufferStart_ = offset;
    bufferLength_ = 0;  // the buffer holds no whole lines now
    line = std::string_view(buffer_.data(), kept.size());
    return true;
}

}  // namespace kv::program
