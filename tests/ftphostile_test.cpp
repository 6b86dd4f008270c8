// The FTP client against peers that misbehave: cut-off and trickled replies,
// stalls, endless listings, names that try to smuggle commands, and loads
// that fail midway.
#include "ftp/ftpclient.h"
#include "ftp/ftpreply.h"
#include "ftp/passivereply.h"
#include "ftpclientfixture.h"
#include "scriptedftpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since start on the steady clock, used to bound how long a wait may last.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A non-fatal substring check that prints the whole text when it fails.
void contains(const std::string& text, const std::string& part) { EXPECT_NE(text.find(part), std::string::npos) << text; }

TEST(FtpReplyReader, WholeRepliesOnly)
{
    kv::FtpReplyReader reader;
    reader.feed("220-first\r\n 220 inside\r\n220-x\r\n");
    EXPECT_FALSE(reader.next()) << "a multi-line reply ends with its status and a blank";
    reader.feed("220 done\r\n331 one");
    auto reply = reader.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 220);
    // The whole reply keeps each of its lines, joined with bare LF and without CR.
    EXPECT_EQ(reply->text, "220-first\n 220 inside\n220-x\n220 done");
    EXPECT_FALSE(reader.next());
    // "331 one" is returned only once the rest of its line arrives, even though that rest ends
    // with LF alone.
    reader.feed(" line\n");
    reply = reader.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "331 one line");
}

TEST(FtpReplyReader, WhatIsNotAReplyIsAnError)
{
    // HTML, a two-digit status and a line one byte over MaxLineLength are each a protocol error,
    // not a reply still to come.
    for (const std::string& bytes : {std::string("<html>\r\n"), std::string("99 x\r\n"),
                                    std::string(kv::FtpReplyReader::MaxLineLength + 1, 'a')}) {
        kv::FtpReplyReader reader;
        reader.feed(bytes);
        EXPECT_FALSE(reader.next());
        EXPECT_FALSE(reader.protocolError().empty()) << bytes.substr(0, 20);
    }
    kv::FtpReplyReader endless;
    endless.feed("211-x\r\n");
    // Each line is 99 f's plus CRLF, 101 bytes. The reader must report an error within 20,000
    // lines, about 2,020,000 bytes, instead of buffering forever.
    for (int i = 0; i < 20000 && endless.protocolError().empty(); ++i) {
        endless.feed(std::string(99, 'f') + "\r\n");
        EXPECT_FALSE(endless.next());
    }
    EXPECT_FALSE(endless.protocolError().empty()) << "a reply that never ends is bounded";
}

// A PWD answer is read strictly: 257, the path in quotes on one line, within
// its bound; anything else names no folder.
TEST(PwdReply, OnlyAQuotedPathOnOneLineNamesTheFolder)
{
    // This path is 4096 bytes, the longest that passes the bound of 4096 given to pwdPathOf. One
    // more 'a' makes it too long.
    const std::string longest = "/" + std::string(4095, 'a');
    const struct {
        int status;
        std::string text;
        std::optional<std::string> path;
    } cases[] = {
        {257, "257 \"/mroot/work\" is the current directory", "/mroot/work"},
        {257, "257 \"/a \"\"b\"\"\" created", "/a \"b\""},
        {257, "257 \"" + longest + "\"", longest},
        {257, "257 \"" + longest + "a\"", std::nullopt},
        {257, "257 /sub is the current directory", std::nullopt},
        {257, "257 \"\" empty", std::nullopt},
        {257, "257 \"/never closed", std::nullopt},
        {257, "257-\"/multi\nline\"\n257 end", std::nullopt},
        {257, std::string("257 \"/nul\0\"", 11), std::nullopt},
        {250, "250 \"/wrong status\"", std::nullopt},
    };
    // Doubled quotes inside the path become single ones. An empty path, a missing closing quote, a
    // multi-line reply, an embedded NUL and any status other than 257 all give no path.
    for (const auto& c : cases) EXPECT_TRUE(kv::pwdPathOf({c.status, c.text}, 4096) == c.path) << c.text.substr(0, 60);
}

// A reply begun and then cut off by the server's close is a lost session at
// once, not a wait for the rest.
// Every number of a passive-mode answer is read with its range; anything
// else names no port.
TEST(PassiveReply, NumbersAreReadWithTheirRanges)
{
    // A PASV port is the fifth number times 256 plus the sixth: (…,4,1) gives 4*256+1 = 1025, and
    // (…,255,255) gives 65535. Leading zeros are read by value.
    const auto pasv = kv::passivePortOf;
    const auto epsv = kv::extendedPassivePortOf;
    const struct {
        std::optional<int> (*parse)(std::string_view);
        const char* reply;
        std::optional<int> port;
    } cases[] = {
        {pasv, "227 Entering Passive Mode (127,0,0,1,4,1)", 1025},
        {pasv, "227 Entering Passive Mode 10,1,2,3,255,255", 65535},
        {pasv, "227 =127,0,0,1,0,21", 21},
        {pasv, "227 Entering Passive Mode (127,0,0,1,2147483648,1)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,4294967295,0)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,256,0)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,0,0)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,4)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,4,1,7)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,-4,1)", std::nullopt},
        {pasv, "227 Entering Passive Mode (127,0,0,1,00000000000000000000004,1)", 1025},
        {pasv, "227 ok", std::nullopt},
        {epsv, "229 Entering Extended Passive Mode (|||6446|)", 6446},
        {epsv, "229 Entering Extended Passive Mode (!!!65535!)", 65535},
        {epsv, "229 Entering Extended Passive Mode (|||4294967306|)", std::nullopt},
        {epsv, "229 Entering Extended Passive Mode (|||65536|)", std::nullopt},
        {epsv, "229 Entering Extended Passive Mode (|||0|)", std::nullopt},
        {epsv, "229 Entering Extended Passive Mode (|||-1|)", std::nullopt},
        {epsv, "229 Entering Extended Passive Mode (|||21)", std::nullopt},
        {epsv, "229 Entering Extended Passive Mode (||21|)", std::nullopt},
        {epsv, "229 (|||", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.parse(c.reply), c.port) << c.reply;
}

// A server that names a port out of range: the transfer is refused with its
// answer quoted, no data connection is tried, and the session goes on.
TEST(FtpHostilePeer, PassivePortsOutOfRangeAreRefused)
{
    const char* answers[] = {"229 Entering Extended Passive Mode (|||4294967306|)",
                             "227 Entering Passive Mode (127,0,0,1,2147483648,1)"};
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // The third character tells the answers apart: '9' belongs to the 229 EPSV answer, '7' to
        // the 227 PASV one.
        const bool extended = answer[2] == '9';
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            peer.logOn();
            // For the PASV case the server first refuses EPSV with 502, so the client falls back
            // to PASV and gets the bad answer there.
            if (!extended) {
                peer.readLine();  // EPSV
                peer.send("502 no\r\n");
            }
            peer.readLine();
            peer.send(std::string(answer) + "\r\n");
            // After the refused listing the client's next line is expected to be PWD, and the
            // answer "/" is what GetCurrentRemoteDir returns below.
            peer.readLine();  // PWD
            peer.send("257 \"/\"\r\n");
            peer.readLine();
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        // The listing returns 0 without a data connection, and ErrorText quotes the server's
        // answer word for word.
        EXPECT_EQ(ftp.ListCurrentDir([](const kv::FtpEntry&, const std::string&) {}), 0);
        contains(ftp.ErrorText(), answer);
        EXPECT_EQ(ftp.ConnectionState(), 1) << "the session goes on";
        EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/");
    }
}

// Each script stops partway through a reply and closes: in the greeting, in a FEAT answer after
// its first feature line, and in a multi-line PWD answer.
TEST(FtpHostilePeer, CutOffRepliesEndTheSessionAtOnce)
{
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        bool connects;
    } cases[] = {
        {"greeting", [](ScriptedPeer& p) { p.send("220-x\r\n"); }, false},
        {"FEAT",
         [](ScriptedPeer& p) {
             p.send("220 hi\r\n");
             p.readLine();
             p.send("230 in\r\n");
             p.readLine();
             p.send("200 ok\r\n");
             p.readLine();
             p.send("211-Features\r\n MLST\r\n");
         },
         false},
        {"PWD",
         [](ScriptedPeer& p) {
             // In the PWD case the log-on has succeeded, so Connect returns 1 but no folder is
             // known and the session is then gone.
             p.logOn();
             p.readLine();
             p.send("257-\"/home\r\n");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            c.script(peer);
            peer.close();
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        // A ReplyTimeout of 20 s is far above the 10 s bound checked below, so passing shows the
        // close was noticed and not waited out.
        ftp.ReplyTimeout = 20;
        const auto start = Clock::now();
        EXPECT_EQ(ftp.Connect(), c.connects ? 1 : 0);
        if (c.connects) {
            EXPECT_EQ(ftp.GetCurrentRemoteDir(), "");
        }
        EXPECT_LT(secondsSince(start), 10) << "the end of the connection must not be waited out";
        EXPECT_EQ(ftp.ConnectionState(), 0);
        contains(ftp.ErrorText(), "закрыл соединение");
        // join waits for the server thread to finish before the next case.
        server.join();
    }
}

// Each limit is a limit on the whole wait, and the message names it.
TEST(FtpHostilePeer, LimitsHoldForTheWholeWait)
{
    {
        SCOPED_TRACE("a greeting trickled a byte at a time");
        std::atomic<bool> stop{false};
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            // The greeting is 47 bytes sent 300 ms apart, about 14 s in all. Each byte comes well
            // inside the 2 s limit, yet Connect must fail within 4 s.
            for (char c : std::string("220-hello there, this greeting takes its time\r\n"))
                if (!stop) {
                    peer.send(std::string(1, c));
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        ftp.ReplyTimeout = 2;
        const auto start = Clock::now();
        EXPECT_EQ(ftp.Connect(), 0);
        EXPECT_LT(secondsSince(start), 4);
        contains(ftp.ErrorText(), "за 2 с");
        // The flag lets the server thread skip the rest of the greeting and end without sleeping
        // through it.
        stop = true;
    }
    {
        SCOPED_TRACE("a server that stops answering, and the close after it");
        std::atomic<bool> stop{false};
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            peer.logOn();
            // CWD is read but never answered. ChangeRemoteDir fails at 2 s, and the 3.5 s bound
            // leaves no room for a second 2 s wait on QUIT.
            peer.readLine();  // CWD: never answered
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        ftp.ReplyTimeout = 2;
        ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        const auto start = Clock::now();
        EXPECT_EQ(ftp.ChangeRemoteDir("/home"), 0);
        ftp.Disconnect();
        EXPECT_LT(secondsSince(start), 3.5) << "the failed session is closed without waiting for QUIT";
        contains(ftp.ErrorText(), "за 2 с");
        stop = true;
    }
}

// A server may make the copy as the STOR arrives and answer it late: a stop
// before the answer still removes the copy once the server has answered.
TEST(FtpHostilePeer, AStopBeforeTheStoreIsAnsweredStillRemovesTheCopy)
{
    TempDir local;
    writeFile(local.file("p.nc"), "%\nO1\nM30\n%\n");
    std::atomic<bool> stopped{false};
    std::string stored, removed;
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        peer.readLine();  // EPSV
        peer.offerData();
        // The server keeps the STOR line to compare with the later DELE, and holds back its answer
        // until the client has stopped.
        stored = peer.readLine();
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        peer.send("451 too late\r\n");
        // The loop answers DELE with 250 and QUIT with 221, returns after QUIT, and stops when
        // readLine gives an empty line.
        for (std::string line = peer.readLine(); !line.empty(); line = peer.readLine()) {
            if (line.rfind("DELE ", 0) == 0) {
                removed = line;
                peer.send("250 gone\r\n");
            } else if (line == "QUIT") {
                peer.send("221 bye\r\n");
                return;
            } else {
                peer.send("500 ?\r\n");
            }
        }
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    const auto start = Clock::now();
    // OnWait runs while the client waits, and here it cancels once 0.3 s have passed.
    ftp.OnWait = [&] {
        if (secondsSince(start) > 0.3) ftp.Cancel();
    };
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    EXPECT_EQ(ftp.PutFile(local.file("p.nc"), "p.nc"), 0);
    EXPECT_TRUE(ftp.Stopped()) << ftp.ErrorText();
    // stopped is set only after PutFile returns, so the 451 reaches the client after the stop.
    stopped = true;
    ftp.OnWait = nullptr;
    ftp.Disconnect();
    ASSERT_EQ(stored.rfind("STOR ", 0), 0u) << stored;
    // substr(5) drops "STOR ", so the DELE must name the very path that STOR used.
    EXPECT_EQ(removed, "DELE " + stored.substr(5)) << "the copy the server may have made is removed";
}

TEST(FtpHostilePeer, PutToAServerThatStopsReadingEndsAtTheLimit)
{
    TempDir local;
    // 64 MiB is more than the socket buffers can hold while the peer reads nothing, so the
    // client's sending blocks.
    writeFile(local.file("big.bin"), std::string(64 * 1024 * 1024, 'x'));
    std::atomic<bool> stop{false};
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        peer.readLine();  // EPSV
        peer.offerData();
        peer.readLine();  // STOR
        // The data socket is accepted and kept open but never read from.
        Poco::Net::StreamSocket data = peer.acceptData();
        peer.send("150 go\r\n");
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // never reads
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    ftp.ReplyTimeout = 2;
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    const auto start = Clock::now();
    // PutFile must give up within 6 s, and the message says the server has not taken data for 2 s.
    EXPECT_EQ(ftp.PutFile(local.file("big.bin"), "big.bin"), 0);
    EXPECT_LT(secondsSince(start), 6);
    contains(ftp.ErrorText(), "не принимает данные уже 2 с");
    stop = true;
}

TEST(FtpHostilePeer, EndlessListingIsRefused)
{
    std::atomic<bool> stop{false};
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        peer.readLine();  // EPSV
        peer.offerData();
        peer.readLine();  // LIST
        Poco::Net::StreamSocket data = peer.acceptData();
        peer.send("150 here it comes\r\n");
        std::string lines;
        // Each batch is 256 lines of 4003 bytes, about 1 MB, sent again and again until the test
        // sets stop.
        for (int i = 0; i < 256; ++i) lines += "x" + std::string(4000, 'y') + "\r\n";
        // Send errors after the client closes its side are ignored, so the thread can go on to
        // answer 426 and PWD.
        try {
            while (!stop) data.sendBytes(lines.data(), static_cast<int>(lines.size()));
        } catch (const Poco::Exception&) {
        }
        peer.send("426 transfer aborted\r\n");
        peer.readLine();
        peer.send("257 \"/\"\r\n");
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    std::int64_t shown = 0;
    EXPECT_EQ(ftp.ListCurrentDir([&](const kv::FtpEntry&, const std::string&) { ++shown; }), 0);
    stop = true;
    // The refusal names both bounds, 2,000,000 entries or 256 MiB, and no more than
    // MaxListingEntries rows reach the callback.
    contains(ftp.ErrorText(), "длиннее 2000000 записей или 256 МиБ");
    EXPECT_LE(shown, kv::TFtpClient::MaxListingEntries);
    EXPECT_EQ(ftp.ConnectionState(), 1) << "the session goes on";
    EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/");
}

// One listing line longer than any name can be: refused as no listing, the
// session goes on.
TEST(FtpHostilePeer, AnOverlongListingLineIsRefused)
{
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        peer.readLine();  // EPSV
        peer.offerData();
        peer.readLine();  // LIST
        Poco::Net::StreamSocket data = peer.acceptData();
        peer.send("150 here it comes\r\n");
        // A single 50 MiB line with no line end. It goes far past the 64 KiB line bound, and no
        // row is passed on.
        const std::string line = "-rw-r--r-- 1 a b 3 Jan 05 12:30 " + std::string(50 * 1024 * 1024, 'n');
        try {
            data.sendBytes(line.data(), static_cast<int>(line.size()));
        } catch (const Poco::Exception&) {
        }
        peer.send("426 transfer aborted\r\n");
        peer.readLine();
        peer.send("257 \"/\"\r\n");
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    int shown = 0;
    EXPECT_EQ(ftp.ListCurrentDir([&](const kv::FtpEntry&, const std::string&) { ++shown; }), 0);
    contains(ftp.ErrorText(), "строка списка каталога длиннее 64 КиБ");
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(ftp.ConnectionState(), 1) << "the session goes on";
    EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/");
}

// A listing that comes a byte every 100 ms until the client closes it; then,
// once `late` lets it, the server's word on it.
void trickleListing(ScriptedPeer& peer, const std::atomic<bool>& late)
{
    peer.readLine();  // EPSV
    peer.offerData();
    peer.readLine();  // LIST
    // The listing is trickled through the data connection, and the 426 is held back until late is
    // set.
    peer.trickleListing(20);
    while (!late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    peer.send("426 transfer aborted\r\n");
}

// Answers PWD with "/" once the client asks.
void answerWhereAmI(ScriptedPeer& peer)
{
    // Any line other than PWD is left unanswered.
    if (peer.readLine() == "PWD") peer.send("257 \"/\"\r\n");
}

// Whatever the operator waits for, "Стоп" ends the wait at once; the session
// is gone only when it was never made, and otherwise goes on: the reply the
// server still owed is read before the next command.
TEST(FtpHostilePeer, EveryWaitEndsSoonAfterAStop)
{
    // Each case holds the name of the wait, the server's script, the client call that waits, and
    // whether a session is open before the stop.
    const struct {
        const char* wait;
        std::function<void(ScriptedPeer&, const std::atomic<bool>& late)> script;
        std::function<int(kv::TFtpClient&)> operation;
        bool sessionGoesOn;
    } cases[] = {
        {"greeting", [](ScriptedPeer&, const std::atomic<bool>& late) {
             while (!late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         },
         [](kv::TFtpClient& ftp) { return ftp.Connect(); }, false},
        {"folder change", [](ScriptedPeer& peer, const std::atomic<bool>& late) {
             peer.logOn();
             peer.readLine();  // CWD
             while (!late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
             peer.send("250 there at last\r\n");
             answerWhereAmI(peer);
         },
         [](kv::TFtpClient& ftp) { return ftp.ChangeRemoteDir("/slow"); }, true},
        {"listing", [](ScriptedPeer& peer, const std::atomic<bool>& late) {
             peer.logOn();
             trickleListing(peer, late);
             answerWhereAmI(peer);
         },
         [](kv::TFtpClient& ftp) { return ftp.ListCurrentDir([](const kv::FtpEntry&, const std::string&) {}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait);
        std::atomic<bool> late{false};
        ScriptedFtpServer server([&](ScriptedPeer& peer) { c.script(peer, late); });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        // A session is made first only where the stopped wait comes after log-on. The greeting
        // case has none.
        if (c.sessionGoesOn) {
            ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        }
        const auto start = Clock::now();
        std::optional<Clock::time_point> stoppedAt;
        // The stop is given once, 0.3 s in, and its moment is kept, so the call must return within
        // 0.5 s of it.
        ftp.OnWait = [&] {
            if (!stoppedAt && secondsSince(start) > 0.3) {
                stoppedAt = Clock::now();
                ftp.Cancel();
            }
        };
        EXPECT_EQ(c.operation(ftp), 0);
        ASSERT_TRUE(stoppedAt);
        EXPECT_LT(secondsSince(*stoppedAt), 0.5) << "not a wait for the server's limit";
        EXPECT_TRUE(ftp.Stopped());
        contains(ftp.ErrorText(), "остановлено оператором");
        // late is set only after the stop is checked, so the reply the server still owed (250 or
        // 426) arrives afterwards. GetCurrentRemoteDir must read past it to get "/" from PWD.
        late = true;
        EXPECT_EQ(ftp.ConnectionState(), c.sessionGoesOn ? 1 : 0);
        if (c.sessionGoesOn) {
            EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/") << ftp.ErrorText();
            // A later command that succeeds clears Stopped.
            EXPECT_FALSE(ftp.Stopped());
        }
    }
}

// A connection the peer never takes up is given up on a stop too.
TEST(FtpHostilePeer, AConnectionNeverTakenUpEndsOnAStop)
{
    // A listener whose queue is full lets new connections hang unanswered.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
    std::vector<Poco::Net::StreamSocket> queued;
    // Up to four connections fill the queue. A connect that times out within 200 ms (Timespan of 0
    // s and 200,000 µs) shows the queue is already full.
    for (int i = 0; i < 4; ++i) {
        Poco::Net::StreamSocket socket;
        try {
            socket.connect(listener.address(), Poco::Timespan(0, 200'000));
            // The sockets are kept so the queue stays full while the client tries to connect.
            queued.push_back(socket);
        } catch (const Poco::Exception&) {
            break;
        }
    }
    kv::TFtpClient ftp;
    ftp.Hostname = "127.0.0.1:" + std::to_string(listener.address().port());
    const auto start = Clock::now();
    ftp.OnWait = [&] {
        if (secondsSince(start) > 0.3) ftp.Cancel();
    };
    EXPECT_EQ(ftp.Connect(), 0);
    EXPECT_LT(secondsSince(start), 1.5);
    EXPECT_TRUE(ftp.Stopped());
    // The exact text is "Connection to <host> stopped by operator." with the host as it was given.
    EXPECT_EQ(ftp.ErrorText(), "Подключение к " + ftp.Hostname + " остановлено оператором.");
}

// A listing that brings less than 1 KiB in a reply limit has stalled, however
// steadily its bytes come; a slow listing above that rate is whole. Either
// way the session goes on.
TEST(FtpHostilePeer, AListingBelowTheFloorRateHasStalled)
{
    {
        SCOPED_TRACE("a byte every 100 ms");
        // late starts true, so the 426 follows as soon as the client closes the listing.
        std::atomic<bool> late{true};
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            peer.logOn();
            trickleListing(peer, late);
            answerWhereAmI(peer);
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        // With a 1 s limit the floor rate is 1 KiB per second. A byte every 100 ms is 10 bytes a
        // second, so the listing counts as stalled within 2 s.
        ftp.ReplyTimeout = 1;
        ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        const auto start = Clock::now();
        EXPECT_EQ(ftp.ListCurrentDir([](const kv::FtpEntry&, const std::string&) {}), 0);
        EXPECT_LT(secondsSince(start), 2);
        contains(ftp.ErrorText(), "список каталога идёт медленнее 1 КиБ за 1 с");
        // A stall is not an operator stop, and the session still answers PWD.
        EXPECT_FALSE(ftp.Stopped());
        EXPECT_EQ(ftp.ConnectionState(), 1);
        EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/") << ftp.ErrorText();
    }
    {
        SCOPED_TRACE("2 KiB a second for 2.5 s");
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            peer.logOn();
            peer.readLine();  // EPSV
            peer.offerData();
            peer.readLine();  // LIST
            Poco::Net::StreamSocket data = peer.acceptData();
            peer.send("150 here it comes\r\n");
            // Each line is 32 + 160 + 2 = 194 bytes, sent every 100 ms, about 1.9 KiB a second.
            // That is above the floor, though 25 lines take 2.5 s, longer than the 1 s limit.
            const std::string line = "-rw-r--r-- 1 a b 3 Jan 05 12:30 " + std::string(160, 'n') + "\r\n";
            for (int i = 0; i < 25; ++i) {
                data.sendBytes(line.data(), static_cast<int>(line.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            data.close();
            peer.send("226 done\r\n");
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        ftp.ReplyTimeout = 1;
        ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        int shown = 0;
        EXPECT_EQ(ftp.ListCurrentDir([&](const kv::FtpEntry&, const std::string&) { ++shown; }), 1) << ftp.ErrorText();
        // All 25 lines arrive as rows.
        EXPECT_EQ(shown, 25);
    }
}

// A name or log-on text with CR, LF or NUL never reaches the server.
TEST_F(FtpClient, NoCommandIsSmuggledThroughAName)
{
    writeFile(remote("home/victim.nc"), "keep me");
    // The injected names embed CRLF, LF or NUL before a DELE. The NUL form is built with its
    // length, 19, so the string keeps the NUL.
    for (const std::string& injected : {std::string("x.nc\r\nDELE victim.nc"), std::string("x.nc\nDELE victim.nc"),
                                        std::string("x.nc\0DELE victim.nc", 19)}) {
        SCOPED_TRACE(injected.size());
        ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
        writeFile(local.file("x.nc"), "G1");
        EXPECT_EQ(ftp.PutFile(local.file("x.nc"), injected), 0);
        // Put, get and CWD all refuse the name before anything is sent, and victim.nc keeps its
        // content.
        contains(ftp.ErrorText(), "не может быть передано серверу");
        EXPECT_EQ(ftp.GetFile(injected, local.file("got.nc")), 0);
        EXPECT_EQ(ftp.ChangeRemoteDir(injected), 0);
        EXPECT_EQ(readFile(remote("home/victim.nc")), "keep me");
    }
    // Each bad log-on text fails Connect, and the message names the character: CR, LF or NUL.
    const struct {
        std::string user, password, expected;
    } logons[] = {
        {"tech\r\nDELE home/victim.nc", "", "возврат каретки (CR)"},
        {"tech", "x\nDELE home/victim.nc", "перевод строки (LF)"},
        {std::string("tech\0", 5), "", "нулевой символ (NUL)"},
    };
    for (const auto& logon : logons) {
        ftp.Username = logon.user;
        ftp.Password = logon.password;
        EXPECT_EQ(ftp.Connect(), 0);
        contains(ftp.ErrorText(), logon.expected);
    }
    EXPECT_EQ(readFile(remote("home/victim.nc")), "keep me");
}

// A transfer the operator stops leaves both ends as they were, and the
// session goes on.
TEST_F(FtpClient, StoppedTransfersLeaveBothEndsAsTheyWere)
{
    writeFile(remote("home/program.nc"), "the old program");
    writeFile(local.file("program.nc"), bigFileContent());
    writeFile(local.file("saved.bin"), "the operator's file");
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
    // Cancelling on the first progress report stops the upload midway. The error says it was
    // stopped by the operator and that program.nc on the controller is unchanged.
    ftp.OnPutProgress = [&](std::int64_t) { ftp.Cancel(); };
    EXPECT_EQ(ftp.PutFile(local.file("program.nc"), "program.nc"), 0);
    contains(ftp.ErrorText(), "остановлено оператором");
    contains(ftp.ErrorText(), "program.nc на контроллере не изменён");
    EXPECT_EQ(readFile(remote("home/program.nc")), "the old program");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(remote("home"))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The folder holds only the file the test wrote and update.upd from the fixture tree, so the
    // temporary upload name is gone.
    EXPECT_EQ(names, (std::vector<std::string>{"program.nc", "update.upd"})) << "no temporary file stays";

    writeFile(remote("home/big.bin"), bigFileContent());
    // A get cancelled midway leaves the operator's existing local file as it was, and the session
    // stays in /home.
    ftp.OnGetProgress = [&](std::int64_t) { ftp.Cancel(); };
    EXPECT_EQ(ftp.GetFile("big.bin", local.file("saved.bin")), 0);
    contains(ftp.ErrorText(), "остановлено оператором");
    EXPECT_EQ(readFile(local.file("saved.bin")), "the operator's file");
    EXPECT_EQ(ftp.ConnectionState(), 1);
    EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/home");
}

// A load that breaks off leaves the controller's file as it was.
TEST_F(FtpClient, BrokenLoadLeavesTheOldFileWhole)
{
    writeFile(remote("home/program.nc"), "the old program");
    writeFile(local.file("program.nc"), bigFileContent());
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
    // Stopping the server on the first progress report breaks the upload, yet the old content
    // remains.
    ftp.OnPutProgress = [&](std::int64_t) { server->stop(); };
    EXPECT_EQ(ftp.PutFile(local.file("program.nc"), "program.nc"), 0);
    EXPECT_EQ(readFile(remote("home/program.nc")), "the old program");
    contains(ftp.ErrorText(), "program.nc не изменён");
}

TEST_F(FtpClient, WholeLoadReplacesTheFileAndLeavesNoTemporaryName)
{
    writeFile(remote("home/program.nc"), "the old program");
    writeFile(local.file("program.nc"), "the new program");
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
    // A whole load replaces the content, and no temporary name stays in the folder.
    ASSERT_EQ(ftp.PutFile(local.file("program.nc"), "program.nc"), 1) << ftp.ErrorText();
    EXPECT_EQ(readFile(remote("home/program.nc")), "the new program");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(remote("home"))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"program.nc", "update.upd"}));
}

// Answers EPSV and STOR and takes the whole file.
void takeStoredFile(ScriptedPeer& peer)
{
    peer.readLine();  // EPSV
    peer.offerData();
    peer.readLine();  // STOR
    Poco::Net::StreamSocket data = peer.acceptData();
    peer.send("150 go\r\n");
    char buffer[64];
    // Reads and throws away data until receiveBytes returns 0 at the end of the stream, when the
    // client closes the data connection.
    while (data.receiveBytes(buffer, sizeof buffer) > 0) {
    }
}

// The server refuses the data midway: the temporary file is removed.
TEST(FtpHostilePeer, RefusedLoadRemovesItsTemporaryFile)
{
    TempDir local;
    writeFile(local.file("p.nc"), "G1 X10");
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        takeStoredFile(peer);
        // The data is taken in full and then refused, so the client must delete the temporary name
        // it stored under.
        peer.send("452 disk full\r\n");
        peer.readLine();  // DELE of the temporary name
        peer.send("250 deleted\r\n");
        peer.readLine();
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    EXPECT_EQ(ftp.PutFile(local.file("p.nc"), "p.nc"), 0);
    contains(ftp.ErrorText(), "452 disk full");
    contains(ftp.ErrorText(), "p.nc на контроллере не изменён");
    ftp.Disconnect();
    const auto& lines = server.join();
    ASSERT_GE(lines.size(), 2u);
    // The last three recorded lines are STOR, the DELE that follows the 452, and the line read
    // after it on Disconnect.
    const std::string stor = lines[lines.size() - 3];
    ASSERT_EQ(stor.rfind("STOR ", 0), 0u) << stor;
    EXPECT_NE(stor, "STOR p.nc") << "the data goes to a temporary name";
    // The DELE names the same temporary path that STOR used.
    EXPECT_EQ(lines[lines.size() - 2], "DELE " + stor.substr(5));
}

// A server that will not rename over an existing file: the old one goes first.
TEST(FtpHostilePeer, RenameOverAnExistingFileFallsBackToDeleteThenRename)
{
    TempDir local;
    writeFile(local.file("p.nc"), "G1 X10");
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        takeStoredFile(peer);
        peer.send("226 stored\r\n");
        // The answers go in order: RNFR 350, RNTO 550, DELE 250, then a second RNFR 350 and RNTO
        // 250.
        for (const char* reply : {"350 ready\r\n", "550 exists\r\n", "250 deleted\r\n", "350 ready\r\n", "250 renamed\r\n"}) {
            peer.readLine();
            peer.send(reply);
        }
        peer.readLine();
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    EXPECT_EQ(ftp.PutFile(local.file("p.nc"), "p.nc"), 1) << ftp.ErrorText();
    ftp.Disconnect();
    const auto& lines = server.join();
    // The seventh line from the end is the STOR. substr(5) leaves the temporary name that RNFR
    // must use.
    const std::string temporary = lines[lines.size() - 7].substr(5);
    // The tail skips the last line, which is read on Disconnect, and keeps the five rename lines.
    const std::vector<std::string> tail(lines.end() - 6, lines.end() - 1);
    EXPECT_EQ(tail, (std::vector<std::string>{"RNFR " + temporary, "RNTO p.nc", "DELE p.nc", "RNFR " + temporary, "RNTO p.nc"}));
}


// "Стоп" just as the server decides on the rename: the operator is told
// what the controller holds, whichever way the server decided.
TEST(FtpHostilePeer, AStopWhileTheRenameIsDecidedSaysWhatHappened)
{
    // In each case a stop comes after RNTO is sent: the server then agrees, refuses, or never
    // answers. Only the agreed rename returns 1.
    const struct {
        const char* what;
        const char* decision;  // nullptr: the server says nothing
        int status;
        const char* said;
    } cases[] = {
        {"renamed", "250 renamed\r\n", 1, ""},
        {"refused", "553 not allowed\r\n", 0, "p.nc на контроллере не изменён"},
        {"no answer", nullptr, 0, "сервер не ответил за 5 с"},
    };
    TempDir local;
    writeFile(local.file("p.nc"), "G1 X10");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> renameAsked{false}, stopped{false};
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            peer.logOn();
            takeStoredFile(peer);
            peer.send("226 stored\r\n");
            peer.readLine();  // RNFR
            peer.send("350 ready\r\n");
            peer.readLine();  // RNTO
            // renameAsked tells OnWait to cancel while the client awaits the RNTO answer. The
            // server answers only once stopped is set.
            renameAsked = true;
            while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // With no decision the server reads one more line and returns without answering.
            if (!c.decision) {
                peer.readLine();  // until the client goes
                return;
            }
            peer.send(c.decision);
            // The server answers DELE with 250 and any other line with 221.
            for (std::string line = peer.readLine(); !line.empty(); line = peer.readLine())
                peer.send(line.rfind("DELE", 0) == 0 ? "250 deleted\r\n" : "221 bye\r\n");
        });
        kv::TFtpClient ftp;
        ftp.Hostname = server.address();
        ftp.OnWait = [&] {
            if (renameAsked && !stopped) {
                ftp.Cancel();
                stopped = true;
            }
        };
        ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
        EXPECT_EQ(ftp.PutFile(local.file("p.nc"), "p.nc"), c.status) << ftp.ErrorText();
        ASSERT_TRUE(stopped) << "the stop came while the rename was decided";
        // Stopped is reported only when the load failed. A rename the server agreed to counts as
        // done.
        EXPECT_EQ(ftp.Stopped(), c.status == 0);
        if (*c.said) contains(ftp.ErrorText(), c.said);
        ftp.Disconnect();
        const auto& lines = server.join();
        // After a refused rename, the client must delete the copy, whose name starts with
        // ".kvload".
        if (c.decision && c.status == 0) {
            const bool removed =
                std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("DELE .kvload", 0) == 0; });
            EXPECT_TRUE(removed) << "the refused copy is removed";
        }
    }
}

// A load the server refuses at once leaves nothing to remove: no word of a
// copy that may remain.
TEST(FtpHostilePeer, ALoadRefusedAtOnceSaysNothingMayRemain)
{
    TempDir local;
    writeFile(local.file("p.nc"), "G1 X10");
    ScriptedFtpServer server([&](ScriptedPeer& peer) {
        peer.logOn();
        peer.readLine();  // EPSV
        peer.offerData();
        peer.readLine();  // STOR
        // STOR is refused before any data moves, so nothing was stored.
        peer.send("550 Read-only file system\r\n");
        peer.readLine();
    });
    kv::TFtpClient ftp;
    ftp.Hostname = server.address();
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    EXPECT_EQ(ftp.PutFile(local.file("p.nc"), "p.nc"), 0);
    // The server's text and the "not changed" note are joined with "; ", and no "may remain"
    // warning is added.
    contains(ftp.ErrorText(), "550 Read-only file system; p.nc на контроллере не изменён");
    EXPECT_EQ(ftp.ErrorText().find("может остаться"), std::string::npos) << ftp.ErrorText();
    ftp.Disconnect();
    // No DELE is sent at all.
    for (const auto& line : server.join()) EXPECT_NE(line.rfind("DELE", 0), 0u) << "nothing to remove";
}

// One folder holds "Пр.nc" in code page 1251 and in UTF-8: each row fetches
// its own file, and a UTF-8 name beside code page 1251 names is asked for as
// it was listed.
TEST_F(LegacyFtpClient, LookAlikeNamesFetchTheirOwnFiles)
{
    // These are the code page 1251 bytes of the look-alike name, stored beside its UTF-8 form.
    const std::string cp1251 = "\xCF\xF0.nc";
    writeFile(remote("home/" + cp1251), "code page 1251");
    writeFile(remote("home/Пр.nc"), "utf-8");
    writeFile(remote("home/Деталь.nc"), "detail");
    ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
    std::vector<std::pair<std::string, std::string>> rows;
    // The callback gets the entry as shown and the name as the server sent it, and the raw name is
    // kept for each row.
    ASSERT_EQ(ftp.ListCurrentDir([&](const kv::FtpEntry& shown, const std::string& raw) { rows.emplace_back(shown.name, raw); }), 1);
    std::set<std::string> raws;
    for (const auto& [shown, raw] : rows) {
        if (shown != "Пр.nc") continue;
        raws.insert(raw);
        // GetFileByServerName asks for the raw bytes, so each of the two look-alike rows fetches
        // its own file.
        ASSERT_EQ(ftp.GetFileByServerName(raw, local.file("got.nc")), 1) << ftp.ErrorText();
        EXPECT_EQ(readFile(local.file("got.nc")), raw == cp1251 ? "code page 1251" : "utf-8");
    }
    EXPECT_EQ(raws.size(), 2u) << "two rows, two different files";
    // Asked for by its shown name, the look-alike gives the UTF-8 file.
    ASSERT_EQ(ftp.GetFile("Пр.nc", local.file("shown.nc")), 1) << ftp.ErrorText();
    EXPECT_EQ(readFile(local.file("shown.nc")), "utf-8");
    ASSERT_EQ(ftp.GetFile("Деталь.nc", local.file("detail.nc")), 1) << ftp.ErrorText();
    EXPECT_EQ(readFile(local.file("detail.nc")), "detail");
}

}  // namespace
