// Where a path leads once its symbolic links are followed.
//
// A link in a sticky folder that others can write to (like /tmp) is followed
// only when it belongs to the user or to the folder's owner: the kernel's
// protected_symlinks rule, applied here because the loader resolves paths
// itself before it replaces a file. Otherwise another user could plant a
// link there and turn a save of ours into a write over one of their choosing.
#pragma once

#include <string>

namespace kv {

struct LinkResolution {
    // The path with every link followed; the path as given when it leads
    // nowhere (a missing file, a link to a missing file).
    std::string path;
    // Why the path must not be followed, in words for the operator; empty
    // when it may.
    std::string refusal;
};

LinkResolution followLinks(const std::string& path);

}  // namespace kv
