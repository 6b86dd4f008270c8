// An FTP peer on a loopback port that follows a script written in the test:
// it can misbehave in ways no real server chooses to (cut a reply off, stall,
// trickle, send endless listings), so the client's defences can be shown.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    explicit ScriptedPeer(Poco::Net::StreamSocket control) : control_(std::move(control))
    {
        control_.setReceiveTimeout(Poco::Timespan(20, 0));
    }

    void send(const std::string& bytes)
    {
        try {
            control_.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        } catch (const Poco::Exception&) {
        }
    }
    // The next command line without its CR LF; empty once the client closed.
    std::string readLine()
    {
        std::string line;
        char c;
        try {
            while (control_.receiveBytes(&c, 1) == 1) {
                if (c == '\n') break;
                line += c;
            }
        } catch (const Poco::Exception&) {
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        received.push_back(line);
        return line;
    }
    // Greets, takes any log-on and answers FEAT with EPSV only.
    std::string logOn()
    {
        send("220 scripted\r\n");
        for (;;) {
            const std::string line = readLine();
            if (line.empty()) return line;
            if (line.rfind("USER", 0) == 0) send("331 password\r\n");
            else if (line.rfind("PASS", 0) == 0) send("230 in\r\n");
            else if (line.rfind("TYPE", 0) == 0) {
                send("200 binary\r\n");
            } else if (line.rfind("FEAT", 0) == 0) {
                send("211-Features:\r\n EPSV\r\n211 End\r\n");
                return line;
            } else {
                send("500 ?\r\n");
            }
        }
    }
    // Opens a passive data port and answers EPSV with it; the accepted
    // connection comes from acceptData().
    void offerData()
    {
        dataListener_ = Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0));
        send("229 Entering Extended Passive Mode (|||" + std::to_string(dataListener_.address().port()) + "|)\r\n");
    }
    Poco::Net::StreamSocket acceptData() { return dataListener_.acceptConnection(); }
    // Answers the LIST just read on the data connection offered before: a
    // listing a byte every 100 ms until the client closes the connection
    // (true) or `seconds` pass. The reply that ends the transfer is the
    // caller's.
    bool trickleListing(int seconds)
    {
        Poco::Net::StreamSocket data = acceptData();
        send("150 here it comes\r\n");
        const std::string line = "-rw-r--r-- 1 a b 3 Jan 05 12:30 slow.nc\r\n";
        try {
            for (int i = 0; i < seconds * 10; ++i) {
                data.sendBytes(&line[i % line.size()], 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } catch (const Poco::Exception&) {
            return true;
        }
        return false;
    }
    void close() { control_.close(); }

    std::vector<std::string> received;

private:
    Poco::Net::StreamSocket control_;
    Poco::Net::ServerSocket dataListener_;
};

class ScriptedFtpServer {
public:
    // `script` runs once for the first connection, on the server's thread.
    explicit ScriptedFtpServer(std::function<void(ScriptedPeer&)> script)
        : listener_(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        thread_ = std::thread([this, script = std::move(script)] {
            ScriptedPeer peer(listener_.acceptConnection());
            script(peer);
            received_ = peer.received;
        });
    }
    ~ScriptedFtpServer() { join(); }

    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.address().port()); }
    // Waits for the script to end; the lines the client sent.
    const std::vector<std::string>& join()
    {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    Poco::Net::ServerSocket listener_;
    std::thread thread_;
    std::vector<std::string> received_;
};
