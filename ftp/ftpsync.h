// A controller folder brought to what a local folder holds: files loaded
// through the client's load (temporary name, verification, rename), folders
// the controller lacks made on the way, files removed there only where asked.
#pragma once

#include "ftp/ftpclient.h"
#include "ftp/ftpcompare.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

struct SyncStep {
    enum class Kind { Load, Delete };
    Kind kind = Kind::Load;
    ComparedName name;
};

// What makes the controller hold what the PC holds: each name that differs
// or is only on the PC is loaded; a name only on the controller is removed
// when `deleteOnlyRemote`, else left.
std::vector<SyncStep> syncSteps(const CompareResult& compared, bool deleteOnlyRemote);

struct SyncResult {
    int loaded = 0;
    int deleted = 0;
    std::int64_t bytes = 0;
    // "path: reason" of each step that could not be done; the rest went on.
    std::vector<std::string> failed;
    bool stopped = false;
    std::string refusal;
};

class FtpSync {
public:
    // `remoteFolder` as the server names it, the folder the comparison ran on.
    FtpSync(TFtpClient& ftp, std::string remoteFolder, std::string localFolder);

    // Around each step: before it, and after it with its error (empty: done).
    std::function<void(const SyncStep&)> OnStepStarting;
    std::function<void(const SyncStep&, const std::string& error)> OnStepEnded;

    SyncResult run(const std::vector<SyncStep>& steps);

private:
    // An error text, empty when the step was done.
    std::string load(const ComparedName& name);
    std::string remove(const ComparedName& name);
    // Makes the folder below the root that holds `relativePath` the session's
    // folder, creating what the controller lacks of it.
    bool enterFolderOf(const std::string& relativePath);
    bool enter(const std::string& serverFolder);

    TFtpClient& ftp_;
    std::string remoteFolder_;
    std::string localFolder_;
    std::string root_;  // the remote folder as the server reported it
    std::string cwd_;
    std::string listed_;  // the folder whose names the client knows
};

}  // namespace kv
