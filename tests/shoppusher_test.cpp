// The pusher's thread against a real PostgreSQL: entries written by other
// threads while it pushes all arrive once; a refusal is said once however
// often it is kicked. Also run under ThreadSanitizer.
#include "core/journal.h"
#include "postgresserver.h"
#include "shop/shoppusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

kv::ShopConnection shopOn(const PostgresServer& server, const std::string& password)
{
    std::string error;
    return kv::ShopConnection::parse(server.uri("shop", password), error).value_or(kv::ShopConnection{});
}

TEST(ShopPusher, EntriesWrittenWhileItPushesArriveOnce)
{
    PostgresServer postgres;
    postgres.createDatabase("shop");
    TempDir local;
    const std::string path = local.file("journal.sqlite3");
    { kv::Journal create(path); }
    kv::ShopPusher pusher(path, shopOn(postgres, "kv%20s3cret"), {"cell", "c0ffee"}, nullptr, std::chrono::milliseconds(20));
    constexpr int Writers = 3, Entries = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&] {
            kv::Journal journal(path);
            for (int n = 0; n < Entries; ++n) {
                kv::JournalEntry entry;
                entry.channel = "FTP";
                entry.direction = "to machine";
                entry.result = "done";
                ASSERT_TRUE(journal.record(entry, true)) << journal.notice();
                pusher.kick();
            }
        });
    for (std::thread& writer : writers) writer.join();
    // Waits for a push that began after every entry was written.
    const kv::PushOutcome last = pusher.settle();
    EXPECT_TRUE(last.error.empty()) << last.error;
    EXPECT_EQ(last.waiting, 0);
    EXPECT_EQ(postgres.query("shop", "SELECT count(*) FROM kvloader_journal"), "120");
    EXPECT_EQ(postgres.query("shop", "SELECT count(DISTINCT local_id) FROM kvloader_journal"), "120");
}

TEST(ShopPusher, ARefusalIsSaidOnce)
{
    PostgresServer postgres;
    postgres.createDatabase("shop");
    TempDir local;
    const std::string path = local.file("journal.sqlite3");
    {
        kv::Journal journal(path);
        kv::JournalEntry entry;
        ASSERT_TRUE(journal.record(entry, true));
    }
    std::atomic<int> said{0};
    {
        kv::ShopPusher pusher(path, shopOn(postgres, "guessed"), {"cell", "c0ffee"}, [&said](const std::string&) { ++said; },
                              std::chrono::milliseconds(10));
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(pusher.settle().refused || i > 0);
    }
    EXPECT_EQ(said, 1);
}

}  // namespace
