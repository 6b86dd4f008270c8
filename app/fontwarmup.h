// The system's font configuration, read on a thread of its own while the
// application starts. The window's first text needs it, and reading it
// takes longer than anything else the window does before its first paint;
// done beside the toolkit's own start, the window waits for it no more.
#pragma once

#include <thread>

class FontConfigurationWarmUp {
public:
    FontConfigurationWarmUp();
    // Waits for the reading to end.
    ~FontConfigurationWarmUp();
    FontConfigurationWarmUp(const FontConfigurationWarmUp&) = delete;
    FontConfigurationWarmUp& operator=(const FontConfigurationWarmUp&) = delete;

private:
    std::thread reader_;
};
