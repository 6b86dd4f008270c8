// How far a transfer has come: the share done, the rate and the time left,
// from the byte counts as they come in.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace kv {

// "512 Б", "12,5 КиБ", "1,5 МиБ", "2,0 ГиБ": the units and decimals of the
// meter's own rate.
std::string sizeText(std::int64_t bytes);
// "0,8 с", "12,4 с", "3:05", "1:02:03".
std::string durationText(std::int64_t ms);

class TransferMeter {
public:
    // The rate is taken over this last stretch of the transfer.
    static constexpr std::int64_t RateWindowMs = 5000;

    // `total` < 0: the size is not known (a reception).
    void start(std::int64_t total, std::int64_t nowMs);
    void update(std::int64_t done, std::int64_t nowMs);

    std::int64_t done() const { return done_; }
    // 0–100, when the size is known.
    std::optional<int> percent() const;
    // Bytes a second over the last stretch; 0 until two counts are apart.
    double bytesPerSecond() const;
    // When the size is known and the transfer moves.
    std::optional<std::int64_t> secondsLeft() const;
    // "42 % · 11,2 КиБ/с · осталось 0:35"; parts that are not known yet are
    // left out.
    std::string text() const;

private:
    std::int64_t total_ = -1;
    std::int64_t done_ = 0;
    // (time, bytes done) over the rate window.
    std::deque<std::pair<std::int64_t, std::int64_t>> samples_;
};

}  // namespace kv
