// The served lines of one settings file: every machine set to be served
// gets a line of its own; a reload starts the lines added, stops the lines
// removed, restarts the lines changed and leaves the others alone.
#pragma once

#include "dnc/dncjournal.h"
#include "dnc/dncline.h"
#include "dnc/shoplines.h"
#include "shop/shopconnection.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {
class TIniFile;
}

namespace kv::dnc {

class DncServer {
public:
    using Say = std::function<void(const std::string&)>;
    DncServer(std::string settingsPath, std::string journalPath, Say say);
    // Every line ends (all at once), then the journal is written out.
    ~DncServer();

    // Reads the settings file and brings the lines in line with it; what
    // changed, in words ("2 линии: добавлена «Токарный 1», …").
    std::string Reload();
    std::vector<LineStatus> Status() const;
    // A send queued on a machine's line: the queue's length, or -1 with the
    // reason in `error`.
    int Send(const std::string& machine, Outgoing outgoing, std::string& error);
    // Stops what the machine's line does; false when no line serves it.
    bool Stop(const std::string& machine);
    // Ends every line at once and waits for them.
    void End();
    std::int64_t receiveLimitBytes() const;

private:
    // Starts, restarts or ends the work with the shop's server.
    void followShop(const TIniFile& ini);
    std::shared_ptr<DncLine> lineOf(const std::string& machine) const;

    std::string settingsPath_;
    // Programs a receive folder would not take, one folder per machine.
    std::string fallbackDir_;
    Say say_;
    DncJournal journal_;
    // One reload at a time (SIGHUP and the socket's "reload" may meet).
    std::mutex reloadLock_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<DncLine>> lines_;
    std::int64_t receiveLimitBytes_ = 64LL * 1024 * 1024;
    // With a shop's server: who holds each line is settled there.
    ShopConnection shop_;
    std::unique_ptr<ShopLines> shopLines_;
};

}  // namespace kv::dnc
