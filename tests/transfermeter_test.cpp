// The share done, rate and time left of a transfer, from its byte counts.
#include "core/transfermeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(TransferMeter, ShareRateAndTimeLeftFollowTheCounts)
{
    // A total of -1 means the size is unknown, so only the rate is shown. "steady" works out as
    // 200 of 1000 bytes = 20 %, at 100 bytes a second, with 800 bytes left = 0:08.
    const struct {
        const char* what;
        std::int64_t total;
        std::vector<std::pair<std::int64_t, std::int64_t>> counts;  // (ms, bytes done)
        std::string text;
    } cases[] = {
        {"steady", 1000, {{1000, 100}, {2000, 200}}, "20 % · 100 Б/с · осталось 0:08"},
        {"size unknown", -1, {{1000, 1536}}, "1,5 КиБ/с"},
        {"fast", 100 << 20, {{1000, 10 << 20}}, "10 % · 10,0 МиБ/с · осталось 0:09"},
        {"long", 1 << 30, {{1000, 100 << 10}}, "0 % · 100,0 КиБ/с · осталось 2:54:45"},
        {"held longer than the window", 10000, {{1000, 1000}, {10000, 1000}}, "10 %"},
        {"only the last five seconds count", 100000, {{1000, 50000}, {7000, 50600}, {8000, 50700}}, "50 % · 100 Б/с · осталось 8:13"},
        {"nothing yet", 5000, {}, "0 %"},
        {"more than announced", 100, {{1000, 150}}, "100 % · 150 Б/с · осталось 0:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv::TransferMeter meter;
        // The meter starts at 0 ms, so each update's ms is the time since the start.
        meter.start(c.total, 0);
        for (const auto& [ms, done] : c.counts) meter.update(done, ms);
        EXPECT_EQ(meter.text(), c.text);
    }
}

}  // namespace
