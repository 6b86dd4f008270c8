// A pty pair: the component opens the far side by its path, the test plays
// the controller on the near side.
#pragma once

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        if (::openpty(&controller_, &keepOpen_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path_ = name;
        ::fcntl(controller_, F_SETFL, ::fcntl(controller_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        if (controller_ >= 0) ::close(controller_);
        ::close(keepOpen_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The device the component opens.
    const std::string& path() const { return path_; }
    // The controller's end.
    int controller() const { return controller_; }
    // The controller goes away, as an unplugged adapter does: the device
    // side hangs up.
    void hangUp()
    {
        ::close(controller_);
        controller_ = -1;
    }

    // Sends everything; `whileFull` runs while the line is full (to serve
    // the reader on the same thread).
    template <typename WhileFull = void (*)()>
    void send(const std::string& bytes, WhileFull whileFull = [] {}) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(controller_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN) {
                whileFull();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                throw std::runtime_error("pty write");
            }
        }
    }
    // What has arrived by now.
    std::string drain() const { return receive(SIZE_MAX, 0); }
    // What has arrived, waiting up to `ms` for at least `atLeast` bytes.
    std::string receive(std::size_t atLeast, int ms) const
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < atLeast) {
            char buffer[65536];
            const ssize_t n = ::read(controller_, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }

private:
    int controller_ = -1;
    int keepOpen_ = -1;
    std::string path_;
};
