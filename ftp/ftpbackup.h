// A backup of a controller folder with every sub-folder into a new local
// folder, and its manifest (manifest.sha256, as sha256sum -c checks it).
#pragma once

#include "ftp/ftpclient.h"
#include "ftp/ftptree.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

struct BackupResult {
    int files = 0;
    std::int64_t bytes = 0;
    // "path: reason" of each file or folder that could not be saved; the
    // rest went on.
    std::vector<std::string> failed;
    // "controller name → saved name" where the PC could not store the name.
    std::vector<std::string> renamed;
    // What was left out (too deep, too many entries, links to folders).
    std::vector<std::string> cut;
    // Files never tried: the session was lost and could not be had again.
    std::vector<std::string> untried;
    bool stopped = false;
    // Why nothing could be done (the local folder, the controller's folder).
    std::string refusal;
};

class FtpBackup {
public:
    static constexpr const char* ManifestName = BackupManifestName;
    // A lost session is logged on again this many times in a row, without a
    // file saved in between, before the rest is given up.
    static constexpr int MaxLogOnsInARow = 3;

    explicit FtpBackup(TFtpClient& ftp) : ftp_(ftp) {}
    // The set, once the tree is listed: its files and their listed bytes.
    std::function<void(int files, std::int64_t bytes)> OnPlanned;
    // Each file as it is saved: its path in the backup and its bytes.
    std::function<void(const std::string& path, std::int64_t bytes)> OnFileSaved;
    // Before each new log-on after a lost session: the attempt (from 1) of
    // MaxLogOnsInARow.
    std::function<void(int attempt, int most)> OnLogOnAgain;

    // Saves `remoteFolder` (as the server names it) into `localFolder`, which
    // must be new or empty.
    BackupResult run(const std::string& remoteFolder, const std::string& localFolder);

private:
    // True once a session is open again, within the bound.
    bool logOnAgain(FtpFolderMoves& moves, int& logOnsInARow);
    // Saves one listed file; false with `error`.
    bool save(FtpFolderMoves& moves, const FtpTreeEntry& file, const std::string& local, std::string& error);

    TFtpClient& ftp_;
};

// One manifest line in sha256sum's format (names with a backslash or a line
// feed escaped as sha256sum does).
std::string manifestLine(const std::string& sha256, const std::string& relativePath);

}  // namespace kv
