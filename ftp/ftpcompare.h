// A controller folder and a local folder compared name by name, with every
// sub-folder: same size and same content (by the server's digest when it has
// one, else by reading the controller's file) is the same.
#pragma once

#include "ftp/ftpclient.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

enum class Comparison { Same, Differs, OnlyLocal, OnlyRemote };

// "same", "differs", "only-local", "only-remote".
const char* comparisonWord(Comparison state);

struct ComparedName {
    std::string path;  // below both folders, as the PC keeps it
    Comparison state = Comparison::Same;
    std::int64_t localBytes = -1;  // -1: not on the PC
    // The controller's side, where it has the name: the server's folder
    // that holds it, the bytes the server sent for its name, its size as
    // listed, and whether the PC keeps it under a substitute name.
    std::string remoteFolder;
    std::string serverName;
    std::string remoteSize;
    bool substituted = false;
};

struct CompareResult {
    std::vector<ComparedName> names;  // sorted by path
    // What could not be read or was left out; the comparison is then partial.
    std::vector<std::string> failed;
    std::vector<std::string> cut;
    bool stopped = false;
    std::string refusal;
};

// The backup's manifest is never compared.
CompareResult compareFolders(TFtpClient& ftp, const std::string& remoteFolder, const std::string& localFolder);

}  // namespace kv
