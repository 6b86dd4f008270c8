// Waits, polling, until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// True once `condition` holds, false when it still does not after `ms`.
inline bool waitFor(const std::function<bool()>& condition, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}
