// A walk over a controller folder and every sub-folder, for backups and
// comparisons: each file and folder handed on with its path as the PC keeps
// it, bounded in depth and entries, links to folders not followed.
//
// The walk moves by the paths it builds itself (the starting folder as the
// server reported it, joined with the names the listings gave, as the
// server's own bytes), and checks after each move that the server is where
// it was sent: a server whose PWD cannot be read, or names another folder,
// refuses the whole walk, since nothing it says of its folders can be paired
// with what the PC holds.
#pragma once

#include "ftp/ftpclient.h"
#include "ftp/ftplisting.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kv {

// A controller folder: its path as the server's bytes, and as text. Shared by
// every entry in it, so a long path is kept once.
struct FtpFolder {
    std::string onServer;
    std::string shown;
};
using FtpFolderPath = std::shared_ptr<const FtpFolder>;

// `name` (the server's bytes) inside `folder`.
FtpFolderPath childFolder(const FtpFolder& folder, const std::string& name, const std::string& shownName);

struct FtpTreeEntry {
    FtpFolderPath folder;  // the folder that holds it
    std::string relative;  // its path below the walked folder, as the PC keeps it
    FtpEntry shown;        // as listed
    std::string rawName;   // the bytes the server sent for its name
    bool substituted = false;  // the PC keeps it under another name
};

// Moves a session between controller folders by whole paths, each move
// checked by PWD.
class FtpFolderMoves {
public:
    explicit FtpFolderMoves(TFtpClient& ftp) : ftp_(ftp) {}

    // Enters the folder as typed and learns its path from PWD; false (error)
    // when it cannot be entered or PWD gives no path.
    bool start(const std::string& typedFolder);
    const FtpFolderPath& root() const { return root_; }
    // Makes `folder` the session's folder, moving only when it is not. False
    // with error(); misplaced() when the server said it went elsewhere.
    bool enter(const FtpFolder& folder);
    // Enters the folder `shownName` inside `parent`, made first where the
    // server lacks it; its path as PWD names it, which must lie right inside
    // `parent`. Null with error() (and misplaced() when PWD says otherwise).
    FtpFolderPath enterMade(const FtpFolder& parent, const std::string& shownName);
    // The session's folder is no longer known (a new log-on, a probe).
    void forget() { current_.clear(); }
    bool misplaced() const { return misplaced_; }
    const std::string& error() const { return error_; }

private:
    bool failed();
    bool refuseMisplaced(const std::string& expected, const std::optional<std::string>& reported);

    TFtpClient& ftp_;
    FtpFolderPath root_;
    std::string current_;
    bool misplaced_ = false;
    std::string error_;
};

class FtpTreeWalk {
public:
    static constexpr int MaxDepth = 32;
    static constexpr int MaxEntries = 200'000;

    explicit FtpTreeWalk(TFtpClient& ftp) : ftp_(ftp), moves_(ftp) {}
    // Each file, and each folder before its contents. A false answer stops
    // the walk.
    std::function<bool(const FtpTreeEntry&)> OnFile;
    std::function<bool(const FtpTreeEntry&)> OnFolder;

    // Walks the folder; false (refusal) when it cannot be entered, or the
    // server's folders could not be trusted on the way.
    bool run(const std::string& remoteFolder);
    // The moves the walk made, for going back to its folders afterwards.
    FtpFolderMoves& moves() { return moves_; }
    const FtpFolderPath& root() const { return moves_.root(); }

    // "controller name → saved name" where the PC gets another name.
    std::vector<std::string> renamed;
    // What was left out (too deep, too many entries, links to folders).
    std::vector<std::string> cut;
    // Folders that could not be read.
    std::vector<std::string> failed;
    // The relative paths ("" for the walked folder) of the folders whose
    // every entry was handed on.
    std::unordered_set<std::string> wholeFolders;
    // Why the walk as a whole failed.
    std::string refusal;
    bool stopped = false;  // by the operator
    bool full = false;     // MaxEntries reached

private:
    struct Named {
        FtpTreeEntry entry;
        std::string localName;
    };
    void walk(const FtpFolderPath& folder, const std::string& relative, int depth);
    // Gives each entry of one folder a local name no other entry of it has.
    std::vector<Named> named(std::vector<FtpTreeEntry> entries, bool walkedFolder);
    bool probesAsFolder(const FtpFolder& folder);

    TFtpClient& ftp_;
    FtpFolderMoves moves_;
    int entries_ = 0;
};

// The name a controller's entry is stored under on this PC: the same, or a
// readable substitute for one the PC cannot hold (control characters made
// visible, "." and ".." and empty names replaced).
std::string localNameFor(const std::string& shownName);

// The manifest a backup writes into the folder it saves to; a controller
// file of that name at the top is kept under another name.
inline constexpr const char* BackupManifestName = "manifest.sha256";

}  // namespace kv
