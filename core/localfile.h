// Checks on local files before a transfer or conversion touches them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace kv {

// Opens a regular file for reading without ever blocking on a FIFO or a
// device: anything that is not a regular file is refused. The descriptor,
// or -1 with `reason` in words for the operator. Without `followLinks` a
// symbolic link is refused too.
int openRegularFileForReading(const std::string& path, std::string& reason, bool followLinks = true);

// What a file was when a transfer began to read it: its size and the time
// it was last changed. A file written while it is read gives neither the old
// bytes nor the new, so such a transfer must fail.
struct FileVersion {
    off_t size = 0;
    timespec modified {};
};
// The version of an open file; false when fstat fails.
bool readFileVersion(int fd, FileVersion& version);
// Empty when the file is still `before` and `bytesRead` is its whole size;
// otherwise what changed, in words for the operator.
std::string changedWhileRead(int fd, const FileVersion& before, std::int64_t bytesRead);

// False, with the reason, when `path` names something a file must not
// replace (a folder, a device, a FIFO).
bool targetCanBeReplaced(const std::string& path, std::string& reason);

}  // namespace kv
