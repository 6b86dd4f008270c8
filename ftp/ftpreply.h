// FTP replies as they arrive on the control connection: a three-digit status
// and one line, or a multi-line reply "ddd-..." ended by a line "ddd ...".
//
// The reader is fed whatever bytes arrived and hands out whole replies. It
// never grows without bound: a line or a reply beyond the limits below is a
// protocol error, as is a first line without a status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct FtpReply {
    int status = 0;
    // The reply's lines joined with "\n", line ends removed, the status kept.
    std::string text;
};

class FtpReplyReader {
public:
    static constexpr std::size_t MaxLineLength = 16 * 1024;
    static constexpr std::size_t MaxReplyLength = 1024 * 1024;

    // Takes bytes from the connection.
    void feed(std::string_view bytes);
    // The next whole reply, or nullopt while one is still incomplete.
    std::optional<FtpReply> next();
    // Set once the server sent something that is not an FTP reply; next()
    // then gives nothing more.
    const std::string& protocolError() const { return error_; }

private:
    bool takeLine(std::string& line);

    std::string pending_;
    std::size_t scanned_ = 0;
    bool inReply_ = false;
    FtpReply reply_;
    std::string error_;
};

// The path of a PWD answer read strictly: status 257, then the path in
// quotes (a quote inside it doubled), all on one line, not empty, and at
// most `maxBytes`; nullopt for anything else.
std::optional<std::string> pwdPathOf(const FtpReply& reply, std::size_t maxBytes);

}  // namespace kv
