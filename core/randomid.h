// Random identities (a PC's, a journal file's), from the system's source.
#pragma once

#include <cstddef>
#include <string>

namespace kv {

// `bytes` random bytes as lower-case hexadecimal; empty when none could be read.
std::string randomHex(std::size_t bytes);

}  // namespace kv
