// Checks on local files before a transfer or conversion touches them.
#pragma once

#include <string>

namespace kv {

// Opens a regular file for reading without ever blocking on a FIFO or a
// device: anything that is not a regular file is refused. The descriptor,
// or -1 with `reason` in words for the operator.
int openRegularFileForReading(const std::string& path, std::string& reason);

// False, with the reason, when `path` names something a file must not
// replace (a folder, a device, a FIFO).
bool targetCanBeReplaced(const std::string& path, std::string& reason);

}  // namespace kv
