/*
 * Tracks a transfer's progress from byte counts with timestamps. start sets the size and the first
 * sample, and update records later counts. From these samples the readings derive the share done,
 * a rate over roughly the last RateWindowMs, and the time left. The text helpers format sizes and
 * durations with a decimal comma and Russian unit names, and text joins whichever readings are
 * known.
 */
#include "core/transfermeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kv {

void TransferMeter::start(std::int64_t total, std::int64_t nowMs)
{
    total_ = total;
    done_ = 0;
    // A single sample at the start time with 0 bytes, so the first update already gives a rate.
    samples_.assign(1, {nowMs, 0});
}

void TransferMeter::update(std::int64_t done, std::int64_t nowMs)
{
    done_ = done;
    // Samples are pruned from the front while the second one is at or before the window start. At
    // now 9000 with samples 0, 3000 and 9000, the cutoff is 4000, so 0 goes and 3000 stays as the
    // oldest.
    samples_.emplace_back(nowMs, done);
    // Keep one sample at or before the window's start, so that a pause
    // longer than the window still counts as the time it took.
    while (samples_.size() > 2 && samples_[1].first <= nowMs - RateWindowMs) samples_.pop_front();
}

std::optional<int> TransferMeter::percent() const
{
    if (total_ <= 0) return std::nullopt;
    // Integer percent, rounded down and clamped; a zero or negative total gives nullopt. 42 of 100
    // bytes gives 42.
    return static_cast<int>(std::clamp<std::int64_t>(done_ * 100 / total_, 0, 100));
}

double TransferMeter::bytesPerSecond() const
{
    if (samples_.size() < 2) return 0;
    const auto& [firstMs, firstDone] = samples_.front();
    const auto& [lastMs, lastDone] = samples_.back();
    // Two samples at the same millisecond would divide by zero, so they read as no rate.
    if (lastMs <= firstMs) return 0;
    return static_cast<double>(lastDone - firstDone) * 1000.0 / static_cast<double>(lastMs - firstMs);
}

std::optional<std::int64_t> TransferMeter::secondsLeft() const
{
    const double rate = bytesPerSecond();
    if (total_ <= 0 || rate <= 0) return std::nullopt;
    // Rounded up, so 1000 bytes left at 300 bytes a second gives 4, never 0 while bytes remain. A
    // done count beyond the total counts as 0 left.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(std::max<std::int64_t>(total_ - done_, 0)) / rate));
}

namespace {

std::string withDecimalComma(std::string text)
{
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string clockText(std::int64_t seconds)
{
    char buffer[48];
    // An hour or more shows hours, so 3723 gives 1:02:03. Below an hour the minutes are not
    // padded, so 185 gives 3:05.
    if (seconds >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    return buffer;
}

}  // namespace

std::string sizeText(std::int64_t bytes)
{
    char buffer[32];
    const auto value = static_cast<double>(bytes);
    // Binary units with one decimal; under 1024 bytes the exact count is shown. For example, 1536
    // gives 1,5 КиБ.
    if (bytes >= 1024LL * 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f ГиБ", value / (1024.0 * 1024.0 * 1024.0));
    else if (bytes >= 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f МиБ", value / (1024.0 * 1024.0));
    else if (bytes >= 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f КиБ", value / 1024.0);
    else
        std::snprintf(buffer, sizeof buffer, "%lld Б", static_cast<long long>(bytes));
    return withDecimalComma(buffer);
}

std::string durationText(std::int64_t ms)
{
    // A minute or more switches to the clock form in whole seconds; below that, tenths of a second
    // are shown, so 800 gives 0,8 с.
    if (ms >= 60000) return clockText(ms / 1000);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f с", static_cast<double>(ms) / 1000.0);
    return withDecimalComma(buffer);
}

std::string TransferMeter::text() const
{
    std::string out;
    // Each part after the first is preceded by a middle dot, so absent parts leave no extra
    // separators.
    const auto add = [&out](const std::string& part) { out += (out.empty() ? "" : " · ") + part; };
    if (const auto share = percent()) add(std::to_string(*share) + " %");
    if (const double rate = bytesPerSecond(); rate > 0) add(sizeText(static_cast<std::int64_t>(rate)) + "/с");
    if (const auto left = secondsLeft()) add("осталось " + clockText(*left));
    return out;
}

}  // namespace kv
