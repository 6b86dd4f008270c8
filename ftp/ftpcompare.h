// A controller folder and a local folder compared name by name, with every
// sub-folder: same size and same content (by the server's digest when it has
// one, else by reading the controller's file) is the same.
#pragma once

#include "ftp/ftpclient.h"
#include "ftp/ftptree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// NotCompared: one side could not be read (a local file that does not open,
// a local link leading out of the folder, a controller file whose content
// could not be had); nothing may be done to such a name.
enum class Comparison { Same, Differs, OnlyLocal, OnlyRemote, NotCompared };

// "same", "differs", "only-local", "only-remote", "not-compared".
const char* comparisonWord(Comparison state);

struct ComparedName {
    std::string path;  // below both folders, as the PC keeps it
    Comparison state = Comparison::Same;
    std::int64_t localBytes = -1;  // -1: not on the PC
    // The file to read on the PC: the path itself, or where a link that
    // stays inside the local folder leads. Read without following links, so
    // a plain file that became a link since the comparison is not loaded.
    std::string localSource;
    // The controller's side. Where it has the name: the folder that holds
    // it, the bytes the server sent for its name, its size as listed, and
    // whether the PC keeps it under a substitute name. For a name only on
    // the PC: the deepest folder of its path the controller has, and the
    // folders below that it lacks ("a/b", as the PC names them).
    FtpFolderPath remoteFolder;
    std::string foldersToMake;
    std::string serverName;
    std::string remoteSize;
    bool substituted = false;
};

struct CompareResult {
    // The controller's folder as its server names it.
    FtpFolderPath root;
    std::vector<ComparedName> names;  // sorted by path
    // What could not be read or was left out; the comparison is then partial.
    std::vector<std::string> failed;
    std::vector<std::string> cut;
    bool stopped = false;
    std::string refusal;

    bool whole() const { return refusal.empty() && failed.empty() && cut.empty() && !stopped; }
};

// The backup's manifest is never compared.
CompareResult compareFolders(TFtpClient& ftp, const std::string& remoteFolder, const std::string& localFolder);

}  // namespace kv
