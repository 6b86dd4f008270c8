// Update packages: a 512-byte header (magic "KVUPDATE", name, size,
// checksum, mode, target path under /home) and the file's bytes, every byte
// of the package stored complemented.
#pragma once

#include <functional>
#include <string>

namespace kv {

inline constexpr std::size_t UpdateHeaderSize = 512;

// Writes the package of `source` to `target`. 0 on success, -1 on failure;
// after a failure no partial package is left and an existing target is as
// it was. `stopRequested`, asked between chunks, ends the work as a failure.
int MakeUpdatePackage(const std::string& source, const std::string& target,
                      const std::function<bool()>& stopRequested = nullptr);

// 1 for a package, 0 for another file, -1 when the file cannot be read.
int CheckUpdatePackage(const std::string& path);

// Why the last MakeUpdatePackage on this thread failed.
const std::string& LastUpdatePackageError();

}  // namespace kv
