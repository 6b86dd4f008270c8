/*
 * Splits the bytes fed from the control connection into lines and builds whole replies from them.
 * feed() appends to pending_, and next() takes one line at a time through takeLine(): the first
 * line must carry a status, and a "ddd-" line opens a multi-line reply that collects lines until
 * its closing line. Once error_ is set, feed() drops every byte and next() returns nothing, so a
 * protocol error is final. pwdPathOf reads a finished reply on its own and shares no state with
 * the reader.
 */
#include "ftp/ftpreply.h"

namespace kv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The status of a line that starts with three digits, or -1.
int statusOf(const std::string& line)
{
    // A line shorter than three bytes, or one with any of its first three bytes not a digit, gives
    // -1: "2x0 ok" gives -1 and "257 ..." gives 257.
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

void FtpReplyReader::feed(std::string_view bytes)
{
    if (error_.empty()) pending_.append(bytes);
}

bool FtpReplyReader::takeLine(std::string& line)
{
    // scanned_ is how far earlier calls already searched, so a long unfinished line is not
    // searched again from its start each time more bytes arrive.
    const auto lf = pending_.find('\n', scanned_);
    if (lf == std::string::npos) {
        scanned_ = pending_.size();
        // The limit is checked only while no LF has arrived; pending_ is left as it is, and error_
        // stops any further feeding.
        if (pending_.size() > MaxLineLength) error_ = "строку ответа длиннее " + std::to_string(MaxLineLength) + " байт";
        return false;
    }
    // lf is the line's length without its LF but with any CR, so a line of exactly MaxLineLength
    // bytes still passes.
    if (lf > MaxLineLength) {
        error_ = "строку ответа длиннее " + std::to_string(MaxLineLength) + " байт";
        return false;
    }
    line.assign(pending_, 0, lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending_.erase(0, lf + 1);
    // The bytes left after the erase start a new line that has not been searched yet.
    scanned_ = 0;
    return true;
}

std::optional<FtpReply> FtpReplyReader::next()
{
    std::string line;
    while (error_.empty() && takeLine(line)) {
        const int status = statusOf(line);
        if (!inReply_) {
            // A line without a status gives -1 and lands here too; only its first 80 bytes are
            // quoted in the error.
            if (status < 100 || status > 599) {
                error_ = std::string("\"").append(line, 0, 80).append("\" — это не ответ FTP");
                return std::nullopt;
            }
            reply_ = FtpReply{status, line};
            // "230-Welcome" opens a multi-line reply, while "230 OK" or a bare "230" is returned
            // at once.
            if (line.size() > 3 && line[3] == '-') {
                inReply_ = true;
                continue;
            }
            return std::move(reply_);
        }
        // The limit counts the text joined so far, the new line and its "\n" separator.
        if (reply_.text.size() + line.size() + 1 > MaxReplyLength) {
            error_ = "ответ длиннее " + std::to_string(MaxReplyLength) + " байт";
            return std::nullopt;
        }
        reply_.text += '\n';
        reply_.text += line;
        // The reply ends with its own status followed by a blank (or nothing).
        if (status == reply_.status && (line.size() == 3 || line[3] == ' ')) {
            inReply_ = false;
            return std::move(reply_);
        }
    }
    return std::nullopt;
}

std::optional<std::string> pwdPathOf(const FtpReply& reply, std::size_t maxBytes)
{
    if (reply.status != 257 || reply.text.size() < 5 || reply.text.compare(3, 2, " \"") != 0) return std::nullopt;
    std::string path;
    for (std::size_t i = 5; i < reply.text.size(); ++i) {
        const char c = reply.text[i];
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        // A quote not followed by another quote ends the path: 257 "/a""b" is current gives /a"b.
        // The reply 257 "" gives nullopt because the path is empty.
        if (c == '"' && (i + 1 == reply.text.size() || reply.text[i + 1] != '"'))
            return path.empty() ? std::nullopt : std::optional<std::string>(path);
        path += c;
        if (c == '"') ++i;  // a doubled quote is one
        // The limit is checked after each byte is added, so a path of maxBytes + 1 bytes fails as
        // soon as that byte arrives.
        if (path.size() > maxBytes) return std::nullopt;
    }
    // The text ended before any closing quote.
    return std::nullopt;
}

}  // namespace kv
