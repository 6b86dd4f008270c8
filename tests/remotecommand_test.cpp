/*
 * Checks the remote command client against a loopback CommandListener that records the bytes of
 * each request it gets. Each test aims a command with commandTo, runs Execute, which gives 0 on
 * success and 1 on failure, and compares what the listener recorded. The cases cover the request
 * layout and its 4096-byte limit, how an exchange ends, refused ports and hosts, and how SetHost
 * splits an address.
 */
#include "commandlistener.h"
#include "remote/remotecommand.h"

#include <gtest/gtest.h>

namespace {

// One byte per int, so expected requests can spell out NULs and values such as 0xF8.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

kv::TKVRemoteCommand commandTo(int port, const std::string& line)
{
    kv::TKVRemoteCommand command;
    command.SetHost("127.0.0.1");
    command.SetPortA(port);
    command.StringCommand = line;
    return command;
}

TEST(RemoteCommand, WireFormat)
{
    CommandListener listener;
    auto sync = commandTo(listener.port(), "sync");
    ASSERT_EQ(sync.Execute(), 0);
    auto empty = commandTo(listener.port(), "");
    ASSERT_EQ(empty.Execute(), 0);
    auto cyrillic = commandTo(listener.port(), "echo \xCF\xF0\xE8");  // code page 1251 bytes as held
    ASSERT_EQ(cyrillic.Execute(), 0);
    const auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 3u) << "one connection per command";
    // A 4-byte field of 1, then a little-endian length that counts the closing NUL, then the
    // command and that NUL: "sync" gives a length of 5.
    EXPECT_EQ(requests[0], bytes({1, 0, 0, 0, 5, 0, 0, 0, 's', 'y', 'n', 'c', 0}));
    EXPECT_EQ(requests[1], bytes({1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(requests[2].substr(4, 4), bytes({9, 0, 0, 0}));
    // The bytes go out unchanged: 5 ASCII bytes plus 3 high bytes make 8, so the length is 9.
    EXPECT_EQ(requests[2].substr(8), std::string("echo \xCF\xF0\xE8", 8) + '\0');
}

TEST(RemoteCommand, LongestCommandFillsTheRequest)
{
    CommandListener listener;
    // 4087 bytes plus the NUL give a length of 4088 (0x0FF8) and, with the 8-byte header, exactly
    // 4096 bytes; one byte more is refused with 1 and nothing is sent.
    auto longest = commandTo(listener.port(), std::string(4087, 'x'));
    EXPECT_EQ(longest.Execute(), 0);
    auto tooLong = commandTo(listener.port(), std::string(4088, 'x'));
    EXPECT_EQ(tooLong.Execute(), 1);
    const auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u) << "nothing is sent for a command that does not fit";
    EXPECT_EQ(requests[0].size(), 4096u);
    EXPECT_EQ(requests[0].substr(4, 4), bytes({0xF8, 0x0F, 0, 0}));
}

TEST(RemoteCommand, AnyAnswerOrNoneEndsTheExchange)
{
    for (auto answer : {CommandListener::Answer::FourBytes, CommandListener::Answer::TwoBytes,
                        CommandListener::Answer::Close}) {
        CommandListener listener(answer);
        auto command = commandTo(listener.port(), "sync");
        EXPECT_EQ(command.Execute(), 0) << static_cast<int>(answer);
    }
}

TEST(RemoteCommand, ServiceThatNeverAnswersFailsAfterTheLimit)
{
    CommandListener listener(CommandListener::Answer::Never);
    auto command = commandTo(listener.port(), "sync");
    // Caps the wait for an answer at 300 ms; the request itself was still delivered.
    command.AnswerTimeoutMs = 300;
    EXPECT_EQ(command.Execute(), 1);
    EXPECT_EQ(listener.requests().size(), 1u);
}

TEST(RemoteCommand, FailuresGiveOne)
{
    int closedPort = 0;
    {
        // Port 0 lets the system pick a free port, and nothing listens on it once the block closes
        // the socket.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = probe.address().port();
    }
    auto nothingListening = commandTo(closedPort, "sync");
    EXPECT_EQ(nothingListening.Execute(), 1);

    // A port beyond 16 bits must not wrap round onto a port that listens.
    CommandListener listener(CommandListener::Answer::FourBytes);
    // Cut to 16 bits, the first value would land on the listener; all three fail and the listener
    // sees no request.
    for (int port : {listener.port() + 65536, 0, -1}) {
        auto outOfRange = commandTo(port, "sync");
        EXPECT_EQ(outOfRange.Execute(), 1) << port;
    }
    EXPECT_TRUE(listener.requests().empty());

    for (const char* host : {"", "no-such-host.invalid"}) {
        kv::TKVRemoteCommand command;
        command.SetHost(host);
        command.StringCommand = "sync";
        EXPECT_EQ(command.Execute(), 1) << host;
    }
}

TEST(RemoteCommand, HostKeepsOnlyTheHostPartOfAnAddress)
{
    const struct {
        const char* address;
        const char* host;
    } cases[] = {{"10.0.0.5", "10.0.0.5"}, {"10.0.0.5:2121", "10.0.0.5"}, {"[::1]:2121", "::1"}, {"cnc", "cnc"}};
    for (const auto& c : cases) {
        kv::TKVRemoteCommand command;
        command.SetHost(c.address);
        EXPECT_EQ(command.GetHost(), c.host) << c.address;
        // A port in the address is ignored: GetPort stays at 6100.
        EXPECT_EQ(command.GetPort(), 6100);
    }
}

TEST(RemoteCommand, ReachesAnIpv6Listener)
{
    std::unique_ptr<CommandListener> listener;
    try {
        listener = std::make_unique<CommandListener>(CommandListener::Answer::FourBytes, "::1");
    } catch (const Poco::Exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    kv::TKVRemoteCommand command;
    // The brackets and the :21 are dropped; SetPortA sets the port.
    command.SetHost("[::1]:21");
    command.SetPortA(listener->port());
    command.StringCommand = "sync";
    EXPECT_EQ(command.Execute(), 0);
    EXPECT_EQ(listener->requests().size(), 1u);
}

}  // namespace
