// The pusher's thread against a real PostgreSQL: entries written by other
// threads while it pushes all arrive once; a refusal is said once however
// often it is kicked. Also run under ThreadSanitizer.
#include "core/journal.h"
#include "postgresserver.h"
#include "shop/shoppusher.h"
#include "shop/shopreader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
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

namespace {

// The shop's journal read on the reader's thread: answers carry their
// request's number, a count replaces what was asked before it, and a reader
// ended while the server is silent ends within its tenth of a second rather
// than the statement's limit (the unlucky order forced: the end comes while
// a request waits on the server).
TEST(ShopReader, AnswersOnItsThreadAndEndsAtOnceWhileTheServerIsSilent)
{
    PostgresServer postgres;
    postgres.createDatabase("shop");
    {
        kv::ShopServer server(shopOn(postgres, "kv%20s3cret"));
        ASSERT_TRUE(server.open()) << server.error();
        std::vector<kv::JournalEntry> entries(450);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].id = static_cast<std::int64_t>(i + 1);
            entries[i].timeUtc = "2026-12-13T10:00:00Z";
            entries[i].result = "done";
        }
        kv::PushCounts counts;
        ASSERT_TRUE(server.push({"cell", "c0ffee"}, "journal", entries, counts)) << server.error();
    }
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<kv::ShopReader::Answer> answers;
    {
        std::optional<kv::ShopReader> reader;
        reader.emplace(shopOn(postgres, "kv%20s3cret"), [&](kv::ShopReader::Answer answer) {
            std::lock_guard guard(lock);
            answers.push_back(std::move(answer));
            arrived.notify_all();
        });
        const std::uint64_t counted = reader->count({});
        const std::uint64_t paged = reader->page({}, 400, 200);
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(15), [&] { return answers.size() == 2; }));
        EXPECT_EQ(answers[0].request, counted);
        EXPECT_EQ(answers[0].count, 450);
        EXPECT_EQ(answers[1].request, paged);
        ASSERT_TRUE(answers[1].entries);
        EXPECT_EQ(answers[1].entries->size(), 50u);
        answers.clear();
        guard.unlock();

        postgres.pause();
        reader->count({});
        // The request is on the server, which answers nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto ending = std::chrono::steady_clock::now();
        reader.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2));
    }
    postgres.resume();
    EXPECT_TRUE(answers.empty()) << "an ended reader answers nothing";
}

}  // namespace
