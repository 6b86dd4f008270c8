// A controller folder brought to what a local folder holds: files loaded
// through the client's load (temporary name, verification, rename), folders
// the controller lacks made on the way, files removed there only where asked.
// Every step goes where the comparison found its folder, by the server's own
// path, and a removal only of the file the comparison saw.
#pragma once

#include "ftp/ftpclient.h"
#include "ftp/ftpcompare.h"
#include "ftp/ftptree.h"

#include <cstdint>
#include <functional>
#include <map>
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
// when `deleteOnlyRemote`, else left. A name not compared is never touched.
std::vector<SyncStep> syncSteps(const CompareResult& compared, bool deleteOnlyRemote);

struct SyncResult {
    int loaded = 0;
    int deleted = 0;
    std::int64_t bytes = 0;
    // "path: reason" of each step that could not be done; the rest went on.
    std::vector<std::string> failed;
    // The steps never tried: the session was lost and could not be had again.
    std::vector<std::string> untried;
    bool stopped = false;
    std::string refusal;
};

class FtpSync {
public:
    explicit FtpSync(TFtpClient& ftp);

    // Around each step: before it, and after it with its error (empty: done).
    std::function<void(const SyncStep&)> OnStepStarting;
    std::function<void(const SyncStep&, const std::string& error)> OnStepEnded;

    SyncResult run(const std::vector<SyncStep>& steps);

private:
    // An error text, empty when the step was done.
    std::string load(const ComparedName& name);
    std::string remove(const ComparedName& name);
    // The controller's folder a load goes into, made where it lacks it;
    // null with `error`.
    FtpFolderPath folderFor(const ComparedName& name, std::string& error);

    TFtpClient& ftp_;
    FtpFolderMoves moves_;
    // Folders this synchronise made, by their parent's path on the server
    // and their name.
    std::map<std::string, FtpFolderPath> made_;
    std::string listed_;  // the folder whose names the client knows
};

}  // namespace kv
