// The FTP reply reader: whatever a server sends, in whatever pieces, replies
// come out whole with a valid status, and the reader's memory stays bounded.
// Each reply is also read as a passive-mode answer: a port, if any, is one
// that can be connected to; and as a PWD answer: a folder, if any, is on one
// line, holds no NUL and stays within its bound.
#include "fuzzcheck.h"
#include "ftp/ftpreply.h"
#include "ftp/passivereply.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    kv::FtpReplyReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.substr(at, piece));
        while (auto reply = reader.next()) {
            FUZZ_CHECK(reply->status >= 100 && reply->status <= 599);
            FUZZ_CHECK(reply->text.size() <= kv::FtpReplyReader::MaxReplyLength);
            FUZZ_CHECK(reply->text.compare(0, 3, std::to_string(reply->status)) == 0);
            for (const auto port : {kv::passivePortOf(reply->text), kv::extendedPassivePortOf(reply->text)})
                FUZZ_CHECK(!port || (*port >= 1 && *port <= 65535));
            constexpr std::size_t MaxPath = 64;
            if (const auto path = kv::pwdPathOf(*reply, MaxPath)) {
                FUZZ_CHECK(!path->empty() && path->size() <= MaxPath);
                FUZZ_CHECK(path->find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
            }
        }
        if (!reader.protocolError().empty()) break;
    }
    return 0;
}
