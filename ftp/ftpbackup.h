// A backup of a controller folder with every sub-folder into a new local
// folder, and its manifest (manifest.sha256, as sha256sum -c checks it).
#pragma once

#include "ftp/ftpclient.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

struct BackupResult {
    int files = 0;
    std::int64_t bytes = 0;
    // "path: reason" of each file that could not be saved; the rest went on.
    std::vector<std::string> failed;
    // "controller name → saved name" where the PC could not store the name.
    std::vector<std::string> renamed;
    // Why a part of the tree was left out (too deep, too many entries, a
    // folder met again), one line each.
    std::vector<std::string> cut;
    bool stopped = false;
    // Why nothing could be done (the local folder, the controller's folder).
    std::string refusal;
};

class FtpBackup {
public:
    static constexpr int MaxDepth = 32;
    static constexpr int MaxEntries = 200'000;
    static constexpr const char* ManifestName = "manifest.sha256";

    explicit FtpBackup(TFtpClient& ftp) : ftp_(ftp) {}
    // Each file as it is saved: its path in the backup and its bytes.
    std::function<void(const std::string& path, std::int64_t bytes)> OnFileSaved;

    // Saves `remoteFolder` (as the server names it) into `localFolder`, which
    // must be new or empty. The session stays in a folder of the tree.
    BackupResult run(const std::string& remoteFolder, const std::string& localFolder);

private:
    void walk(std::string remoteFolder, const std::string& localFolder, const std::string& relative, int depth);
    void saveFile(const std::string& shownName, const std::string& rawName, const std::string& localFolder,
                  const std::string& relative);

    TFtpClient& ftp_;
    BackupResult result_;
    std::vector<std::string> visited_;
    // The session's folder now.
    std::string cwd_;
    int entries_ = 0;
    std::string manifest_;
};

// The name a controller's entry is stored under on this PC: the same, or a
// readable substitute for one the PC cannot hold (control characters made
// visible, "." and ".." and empty names replaced).
std::string localNameFor(const std::string& shownName);
// One manifest line in sha256sum's format (names with a backslash or a line
// feed escaped as sha256sum does).
std::string manifestLine(const std::string& sha256, const std::string& relativePath);

}  // namespace kv
