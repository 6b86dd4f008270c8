// A SHA-256 digest taken as bytes pass, chunk by chunk.
#pragma once

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <cstddef>
#include <string>

namespace kv {

class Sha256 {
public:
    void update(const void* bytes, std::size_t count) { engine_.update(bytes, count); }
    void reset() { engine_.reset(); }
    // The digest in lower-case hexadecimal; the engine starts over.
    std::string hex() { return Poco::DigestEngine::digestToHex(engine_.digest()); }

private:
    Poco::SHA2Engine engine_ {Poco::SHA2Engine::SHA_256};
};

}  // namespace kv
