// A walk over a controller folder and every sub-folder, for backups and
// comparisons: each file and folder handed on with its path as the PC keeps
// it, bounded in depth and entries, links to folders not followed.
#pragma once

#include "ftp/ftpclient.h"
#include "ftp/ftplisting.h"

#include <functional>
#include <string>
#include <vector>

namespace kv {

struct FtpTreeEntry {
    std::string folder;    // the server's folder that holds it
    std::string relative;  // its path below the walked folder, as the PC keeps it
    FtpEntry shown;        // as listed
    std::string rawName;   // the bytes the server sent for its name
    bool substituted = false;  // the PC keeps it under another name
};

class FtpTreeWalk {
public:
    static constexpr int MaxDepth = 32;
    static constexpr int MaxEntries = 200'000;

    explicit FtpTreeWalk(TFtpClient& ftp) : ftp_(ftp) {}
    // Each file, and each folder before its contents. A false answer stops
    // the walk.
    std::function<bool(const FtpTreeEntry&)> OnFile;
    std::function<bool(const FtpTreeEntry&)> OnFolder;

    // Walks the folder; false (ErrorText) when it cannot be entered.
    bool run(const std::string& remoteFolder);
    // Makes `folder` the session's folder, changing only when it is not.
    bool enter(const std::string& folder);

    // "controller name → saved name" where the PC gets another name.
    std::vector<std::string> renamed;
    // What was left out (too deep, too many entries, links to folders).
    std::vector<std::string> cut;
    // Folders that could not be read.
    std::vector<std::string> failed;
    bool stopped = false;

private:
    void walk(std::string remoteFolder, const std::string& relative, int depth);

    TFtpClient& ftp_;
    std::string cwd_;
    int entries_ = 0;
};

// The name a controller's entry is stored under on this PC: the same, or a
// readable substitute for one the PC cannot hold (control characters made
// visible, "." and ".." and empty names replaced).
std::string localNameFor(const std::string& shownName);

}  // namespace kv
