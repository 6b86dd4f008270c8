// Programs received from a machine, kept in its receive folder: each under
// its name, written beside it and renamed into place, so a cut reception or
// a kill never leaves part of a program under a real name; an earlier
// program of the same name is kept, never overwritten.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kv::dnc {

// Earlier programs go to this folder inside the receive folder, as
// NAME.YYYYmmdd-HHMMSS (with -2, -3 … when several land in one second).
inline constexpr const char* VersionsFolder = "versions";

struct Stored {
    std::string path;         // the program now under its name
    std::string earlierKept;  // where the program it replaced is kept; empty when none was there
    std::string error;        // why nothing was stored; empty when it was
};

// Stores `bytes` as `name` (a plain file name) in `folder`, the program
// there before first kept as a version (by a second link to it, so that
// the name holds one whole program at every moment).
Stored storeReceived(const std::string& folder, const std::string& name, std::string_view bytes, std::time_t when);

}  // namespace kv::dnc
