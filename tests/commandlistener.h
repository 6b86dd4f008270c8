// A loopback TCP listener standing in for the controller's command service:
// it records every request and answers as the test asks.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CommandListener {
public:
    // FourBytes answers the status 0, NotRun the status 127 (a shell that
    // found no such command).
    enum class Answer { FourBytes, NotRun, TwoBytes, Close, Never };

    explicit CommandListener(Answer answer = Answer::FourBytes, const std::string& host = "127.0.0.1")
        : answer_(answer), server_(Poco::Net::SocketAddress(host, 0))
    {
        thread_ = std::thread([this] { serve(); });
    }
    ~CommandListener()
    {
        // The thread ends at its next poll; only then does the socket close
        // under it.
        stopping_ = true;
        thread_.join();
        server_.close();
    }

    int port() const { return server_.address().port(); }

    // The bytes of each connection, in the order they came.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            if (!server_.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket client;
            try {
                client = server_.acceptConnection();
            } catch (const Poco::Exception&) {
                continue;
            }
            const std::string request = readRequest(client);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            if (answer_ == Answer::FourBytes) client.sendBytes("\x00\x00\x00\x00", 4);
            if (answer_ == Answer::NotRun) client.sendBytes("\x7f\x00\x00\x00", 4);
            if (answer_ == Answer::TwoBytes) client.sendBytes("ok", 2);
            if (answer_ == Answer::Never) {
                while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            client.close();
        }
    }

    // The 8-byte head tells how many text bytes follow.
    static std::string readRequest(Poco::Net::StreamSocket& client)
    {
        client.setReceiveTimeout(Poco::Timespan(5, 0));
        std::string bytes;
        char buffer[8192];
        std::size_t expected = 8;
        try {
            while (bytes.size() < expected) {
                const int n = client.receiveBytes(buffer, sizeof buffer);
                if (n <= 0) break;
                bytes.append(buffer, static_cast<std::size_t>(n));
                if (bytes.size() >= 8) {
                    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
                    expected = 8 + (head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::size_t>(head[7]) << 24);
                }
            }
        } catch (const Poco::Exception&) {
        }
        return bytes;
    }

    Answer answer_;
    Poco::Net::ServerSocket server_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
