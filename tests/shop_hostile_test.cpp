// The shop's server where shops and attackers bend it: PCs made from one
// disk image, a journal begun anew, a schema marked with a version that
// never was, a line that stops carrying data mid-push, a fake server that
// asks for the password in the clear, and a journal read while others push.
#include "core/journal.h"
#include "postgresserver.h"
#include "shop/shopconnection.h"
#include "shop/shoppush.h"
#include "shop/shopserver.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

kv::ShopConnection connectionTo(const std::string& uri)
{
    std::string error;
    const auto parsed = kv::ShopConnection::parse(uri, error);
    EXPECT_TRUE(parsed) << error;
    return parsed.value_or(kv::ShopConnection{});
}

kv::JournalEntry entryAt(int n, const std::string& message = "")
{
    kv::JournalEntry entry;
    entry.timeUtc = "2026-12-13T10:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":00Z";
    entry.channel = "FTP";
    entry.direction = "to machine";
    entry.machine = "станок";
    entry.localPath = "/home/operator/O" + std::to_string(n) + ".nc";
    entry.bytes = n;
    entry.result = "done";
    entry.message = message;
    return entry;
}

// A loopback port that listens; the socket, and its port.
int listenOnLoopback(int& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

int connectToLoopback(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return socket;
}

// Between the loader and its server: carries everything until told to
// stall, then reads nothing more from the loader (as a line or a box in
// between that stops).
class StallingProxy {
public:
    explicit StallingProxy(int serverPort) : serverPort_(serverPort), listener_(listenOnLoopback(port_))
    {
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingProxy()
    {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    void stall() { stalled_ = true; }

private:
    void serve()
    {
        pollfd accept{listener_, POLLIN, 0};
        while (!done_ && ::poll(&accept, 1, 100) <= 0) {
        }
        if (done_) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = connectToLoopback(serverPort_);
        char buffer[65536];
        while (!done_) {
            pollfd ends[2] = {{client, static_cast<short>(stalled_ ? 0 : POLLIN), 0}, {server, POLLIN, 0}};
            if (::poll(ends, 2, 50) <= 0) continue;
            if (ends[0].revents & POLLIN) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                if (::write(server, buffer, static_cast<std::size_t>(n)) != n) break;
            }
            if (ends[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(server, buffer, sizeof buffer);
                if (n <= 0) break;
                if (::write(client, buffer, static_cast<std::size_t>(n)) != n) break;
            }
        }
        ::close(client);
        ::close(server);
    }

    int serverPort_;
    int port_ = 0;
    int listener_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A server that is no PostgreSQL: it refuses TLS, asks for the password in
// the clear, and keeps what it is sent.
class ClearTextAsker {
public:
    ClearTextAsker() : listener_(listenOnLoopback(port_))
    {
        thread_ = std::thread([this] { serve(); });
    }
    ~ClearTextAsker()
    {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Everything the client sent after it was asked.
    std::string answer()
    {
        if (thread_.joinable()) thread_.join();
        return answer_;
    }

private:
    static bool readWhole(int socket, char* buffer, std::size_t size)
    {
        for (std::size_t got = 0; got < size;) {
            pollfd in{socket, POLLIN, 0};
            if (::poll(&in, 1, 5000) <= 0) return false;
            const ssize_t n = ::read(socket, buffer + got, size - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One startup-phase message (length first, no type byte).
    static bool readStartup(int socket, std::uint32_t& code)
    {
        char header[8];
        if (!readWhole(socket, header, sizeof header)) return false;
        const std::uint32_t length = ntohl(*reinterpret_cast<std::uint32_t*>(header));
        code = ntohl(*reinterpret_cast<std::uint32_t*>(header + 4));
        std::string rest(length - 8, '\0');
        return rest.empty() || readWhole(socket, rest.data(), rest.size());
    }
    void serve()
    {
        pollfd accept{listener_, POLLIN, 0};
        if (::poll(&accept, 1, 10000) <= 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::uint32_t code = 0;
        if (readStartup(client, code) && code == 80877103) {  // SSLRequest: no TLS here
            [[maybe_unused]] const ssize_t refused = ::write(client, "N", 1);
            readStartup(client, code);
        }
        const char askClearText[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        [[maybe_unused]] const ssize_t asked = ::write(client, askClearText, sizeof askClearText);
        char buffer[4096];
        pollfd in{client, POLLIN, 0};
        while (::poll(&in, 1, 3000) > 0) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            answer_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(client);
    }

    int port_ = 0;
    int listener_;
    std::thread thread_;
    std::string answer_;
};

class ShopAgainstTheFloor : public ::testing::Test {
protected:
    PostgresServer postgres;
    TempDir local;
    void SetUp() override { postgres.createDatabase("shop"); }
    std::int64_t entriesOnServer() const { return std::stoll(postgres.query("shop", "SELECT count(*) FROM kvloader_journal")); }
};

}  // namespace

// PCs made from one disk image share their settings (and so their PC id),
// and may share a copy of one journal: every entry of every PC arrives, and
// a journal that met its copy says so and goes on under a name of its own.
// A journal begun anew after the old one was set aside is no copy either.
TEST_F(ShopAgainstTheFloor, ClonedPcsAndJournalsBegunAnewLoseNoEntry)
{
    const kv::PcIdentity imaged{"cell", "00000000000000000000000000000001"};
    kv::ShopServer server(connectionTo(postgres.uri("shop")));
    ASSERT_TRUE(server.open()) << server.error();
    {
        kv::Journal first(local.file("first.sqlite3"));
        kv::Journal second(local.file("second.sqlite3"));
        for (int n = 0; n < 1000; ++n) {
            kv::JournalEntry a = entryAt(n, "first PC"), b = entryAt(n, "second PC");
            ASSERT_TRUE(first.record(a, true));
            ASSERT_TRUE(second.record(b, true));
        }
        EXPECT_EQ(kv::pushWaiting(first, server, imaged).sent, 1000);
        EXPECT_EQ(kv::pushWaiting(second, server, imaged).sent, 1000);
        EXPECT_EQ(entriesOnServer(), 2000);
    }

    // A journal copied with the image: both copies go on writing.
    for (const char* part : {"", "-wal"})
        if (std::filesystem::exists(local.file(std::string("first.sqlite3") + part)))
            std::filesystem::copy_file(local.file(std::string("first.sqlite3") + part), local.file(std::string("clone.sqlite3") + part));
    kv::Journal first(local.file("first.sqlite3"));
    kv::Journal clone(local.file("clone.sqlite3"));
    for (int n = 0; n < 10; ++n) {
        kv::JournalEntry a = entryAt(n, "original after the image"), b = entryAt(n, "clone after the image");
        ASSERT_TRUE(first.record(a, true));
        ASSERT_TRUE(clone.record(b, true));
    }
    EXPECT_EQ(kv::pushWaiting(first, server, imaged).sent, 10);
    const kv::PushOutcome cloned = kv::pushWaiting(clone, server, imaged);
    EXPECT_EQ(cloned.sent, 10) << cloned.error;
    EXPECT_TRUE(cloned.journalRenamed);
    EXPECT_EQ(postgres.query("shop", "SELECT count(*) FROM kvloader_journal WHERE message = 'clone after the image'"), "10");

    // The journal deleted by a user and begun anew: its entries 1, 2, 3 arrive.
    std::filesystem::remove(local.file("second.sqlite3"));
    kv::Journal anew(local.file("second.sqlite3"));
    for (int n = 0; n < 3; ++n) {
        kv::JournalEntry entry = entryAt(n, "begun anew");
        ASSERT_TRUE(anew.record(entry, true));
    }
    const kv::PushOutcome fresh = kv::pushWaiting(anew, server, imaged);
    EXPECT_EQ(fresh.sent, 3) << fresh.error;
    EXPECT_EQ(fresh.waiting, 0);
    EXPECT_EQ(entriesOnServer(), 2023);
    EXPECT_EQ(first.waitingForShopCount() + clone.waitingForShopCount(), 0);
}

// A schema marked with a version below any this loader made is refused in
// words: by the engine, and by kvtool.
TEST_F(ShopAgainstTheFloor, ASchemaVersionThatNeverWasIsRefused)
{
    {
        kv::ShopServer server(connectionTo(postgres.uri("shop")));
        ASSERT_TRUE(server.open()) << server.error();
    }
    postgres.query("shop", "UPDATE kvloader_schema SET version = -1");
    kv::ShopServer server(connectionTo(postgres.uri("shop")));
    EXPECT_FALSE(server.open());
    EXPECT_TRUE(server.refused());
    EXPECT_NE(server.error().find("-1"), std::string::npos) << server.error();

    const std::string settings = local.file("kvloader.ini");
    writeFile(settings, "");
    const ToolRun connect = kvtool({"--settings", settings, "shop", "connect", postgres.uri("shop")});
    EXPECT_EQ(connect.exitCode, 1) << connect.err;
    EXPECT_NE(connect.err.find("версией -1"), std::string::npos) << connect.err;
}

// The line stops carrying the loader's bytes in the middle of a push: the
// push ends within its limit, the entries still wait, and nothing was marked.
TEST_F(ShopAgainstTheFloor, APushIntoALineThatStoppedEndsWithinItsLimit)
{
    StallingProxy proxy(postgres.port());
    kv::ShopConnection shop = connectionTo(postgres.uri("shop"));
    shop.port = std::to_string(proxy.port());
    constexpr int LimitMs = 1500;
    kv::ShopServer server(shop, LimitMs);
    ASSERT_TRUE(server.open()) << server.error();
    kv::Journal journal(local.file("journal.sqlite3"));
    const std::string bulky(4000, 'x');
    for (int n = 0; n < 3000; ++n) {
        kv::JournalEntry entry = entryAt(n, bulky);
        entry.localPath = bulky;
        entry.remoteName = bulky;
        ASSERT_TRUE(journal.record(entry, true));
    }
    proxy.stall();
    const auto started = Clock::now();
    const kv::PushOutcome outcome = kv::pushWaiting(journal, server, {"cell", "feed"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_LT(took, LimitMs + 2000) << outcome.error;
    EXPECT_EQ(outcome.waiting, 3000);
}

// A server that asks for the password in the clear never gets it, unless the
// settings say plainly that it may.
TEST_F(ShopAgainstTheFloor, AClearTextPasswordRequestIsRefused)
{
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed in the settings" : "by default");
        ClearTextAsker fake;
        kv::ShopConnection shop = connectionTo("postgresql://kvadmin:Secret-42@127.0.0.1:" + std::to_string(fake.port()) + "/shop");
        shop.clearTextPassword = allowed;
        kv::ShopServer server(shop);
        EXPECT_FALSE(server.open());
        EXPECT_EQ(fake.answer().find("Secret-42") != std::string::npos, allowed) << server.error();
        if (!allowed) {
            EXPECT_TRUE(server.refused());
            EXPECT_NE(server.error().find("открытым текстом"), std::string::npos) << server.error();
        }
    }
    // The real server, asking for SCRAM, is still reached.
    kv::ShopServer real(connectionTo(postgres.uri("shop")));
    EXPECT_TRUE(real.open()) << real.error();
}

// The shop's journal read a page at a time while another PC pushes newer
// entries: every entry there was at the start comes once, none twice.
TEST_F(ShopAgainstTheFloor, PagingWhileOthersPushNeitherDoublesNorLoses)
{
    kv::ShopServer server(connectionTo(postgres.uri("shop")));
    ASSERT_TRUE(server.open()) << server.error();
    kv::Journal journal(local.file("journal.sqlite3"));
    for (int n = 0; n < 2500; ++n) {
        kv::JournalEntry entry = entryAt(n % 50, "before " + std::to_string(n));
        ASSERT_TRUE(journal.record(entry, true));
    }
    ASSERT_EQ(kv::pushWaiting(journal, server, {"cell", "aaaa"}).sent, 2500);
    kv::Journal other(local.file("other.sqlite3"));
    std::set<std::string> seen;
    std::optional<kv::ShopEntry> last;
    int pages = 0;
    for (;;) {
        const auto page = server.entriesBefore({}, std::string(), last ? &*last : nullptr, 1000);
        ASSERT_TRUE(page) << server.error();
        for (const kv::ShopEntry& item : *page) EXPECT_TRUE(seen.insert(item.entry.message).second) << item.entry.message;
        if (page->size() < 1000) break;
        last = page->back();
        // Another PC pushes newer entries between the pages.
        for (int n = 0; n < 700; ++n) {
            kv::JournalEntry entry = entryAt(59, "while paging " + std::to_string(pages) + "-" + std::to_string(n));
            entry.timeUtc = "2026-12-14T00:00:00Z";
            ASSERT_TRUE(other.record(entry, true));
        }
        ASSERT_EQ(kv::pushWaiting(other, server, {"other", "bbbb"}).error, "");
        ++pages;
    }
    EXPECT_EQ(seen.size(), 2500u);
}

// kvtool: a password with blanks at its ends is stored as it was tested; a
// push says what the server held already; a string that cannot be read is
// not quoted back with its password.
TEST_F(ShopAgainstTheFloor, KvtoolKeepsThePasswordAsTestedAndCountsWhatTheServerTook)
{
    postgres.query("shop", "CREATE ROLE blanks LOGIN SUPERUSER PASSWORD ' two ends '");
    const std::string settings = local.file("kvloader.ini");
    writeFile(settings, "");
    const std::string data = local.file("data");
    const auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> environment = {"XDG_DATA_HOME=" + data, "PATH=/usr/bin:/bin"};
        std::vector<std::string> words = {"--settings", settings};
        words.insert(words.end(), args.begin(), args.end());
        return runProgram(KVTOOL_PATH, words, &environment);
    };
    const std::string uri = "postgresql://blanks:%20two%20ends%20@127.0.0.1:" + std::to_string(postgres.port()) + "/shop";
    const ToolRun connected = run({"shop", "connect", uri});
    ASSERT_EQ(connected.exitCode, 0) << connected.err;
    EXPECT_EQ(kv::ShopConnection::read(kv::TIniFile(settings)).password, " two ends ");

    std::filesystem::create_directories(data + "/kvloader");
    {
        kv::Journal journal(data + "/kvloader/journal.sqlite3");
        for (int n = 0; n < 5; ++n) {
            kv::JournalEntry entry = entryAt(n);
            ASSERT_TRUE(journal.record(entry, true));
        }
        // Two of them reach the server, and the journal never hears of it.
        kv::ShopServer server(connectionTo(uri));
        ASSERT_TRUE(server.open()) << server.error();
        const std::vector<kv::JournalEntry> two = journal.waitingForShop(2);
        kv::PushCounts counts;
        const kv::TIniFile ini(settings);
        ASSERT_TRUE(server.push({ini.ReadString("Shop", "PcName", ""), ini.ReadString("Shop", "PcId", "")}, journal.identity(), two,
                                counts));
    }
    const ToolRun pushed = run({"journal", "--push"});
    EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
    EXPECT_NE(pushed.out.find("отправлено\t3\n"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find("уже были на сервере\t2\n"), std::string::npos) << pushed.out;

    // Entries written while no server was set go with --all; the server
    // keeps those it has once.
    {
        kv::Journal journal(data + "/kvloader/journal.sqlite3");
        for (int n = 10; n < 12; ++n) {
            kv::JournalEntry entry = entryAt(n, "before the server");
            ASSERT_TRUE(journal.record(entry));
        }
    }
    EXPECT_NE(run({"journal", "--push"}).out.find("отправлено\t0\n"), std::string::npos);
    const ToolRun all = run({"journal", "--push", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_NE(all.out.find("отправлено\t2\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("уже были на сервере\t5\n"), std::string::npos) << all.out;
    EXPECT_EQ(postgres.query("shop", "SELECT count(*) FROM kvloader_journal WHERE message = 'before the server'"), "2");

    const ToolRun garbled = run({"shop", "connect", "postgresql://kvadmin:Pa%zzss@127.0.0.1/shop"});
    EXPECT_EQ(garbled.exitCode, 2);
    EXPECT_EQ(garbled.err.find("zzss"), std::string::npos) << garbled.err;
}

// A shop with more machines than a PC's list holds: the first ones are
// taken, that is said, and the copy kept for when the server is away still
// reads back (before, a copy of 600 was refused whole when read).
TEST_F(ShopAgainstTheFloor, AShopWithMoreMachinesThanAListHoldsKeepsTheFirstAndSaysSo)
{
    kv::ShopServer server(connectionTo(postgres.uri("shop")));
    ASSERT_TRUE(server.open()) << server.error();
    std::vector<kv::Machine> many;
    for (int i = 1; i <= kv::machines::MaxCount + 100; ++i) many.push_back(kv::newMachine("shop-" + std::to_string(10000 + i)));
    ASSERT_TRUE(server.sendMachines({"cell", "feed"}, many)) << server.error();
    std::string note;
    const auto shop = server.machines(&note);
    ASSERT_TRUE(shop);
    EXPECT_EQ(shop->size(), static_cast<std::size_t>(kv::machines::MaxCount));
    EXPECT_NE(note.find("больше"), std::string::npos);
    std::string error;
    ASSERT_TRUE(kv::writeMachineFile(local.file("copy.ini"), *shop, error)) << error;
    const kv::MachineImport copy = kv::readMachineFile(local.file("copy.ini"), {});
    EXPECT_TRUE(copy.refusal.empty()) << copy.refusal;
    EXPECT_EQ(copy.machines.size(), static_cast<std::size_t>(kv::machines::MaxCount));
    EXPECT_TRUE(kv::findMachine(copy.machines, "shop-10001"));
}
