// Names between the server's bytes and the program's UTF-8 text.
//
// A server that offers UTF-8 gets UTF-8. From any other server, bytes that
// form valid UTF-8 are read as UTF-8 and others as code page 1251. Control
// characters, which the listing document cannot hold, are shown as their
// visible symbols (U+2400 + code). Every name read is remembered, so that
// it goes back to the server as the bytes it came as.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

class FtpNameCodec {
public:
    void setServerUsesUtf8(bool value) { serverUsesUtf8_ = value; }
    void reset();

    // The text to show for a name the server sent.
    std::string toDisplay(const std::string& raw);
    // The bytes to send for a shown name.
    std::string toServer(const std::string& display) const;

    // The same for whole paths, one "/"-separated component at a time.
    std::string pathToDisplay(const std::string& raw);
    std::string pathToServer(const std::string& display) const;

private:
    bool serverUsesUtf8_ = false;
    bool serverSentCp1251_ = false;
    std::unordered_map<std::string, std::string> rawByDisplay_;
};

}  // namespace kv
