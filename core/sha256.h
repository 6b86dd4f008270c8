// A SHA-256 digest taken as bytes pass, chunk by chunk (OpenSSL's, which
// uses the processor's SHA instructions where there are some: a transfer
// is not slowed by its digest).
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace kv {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, std::size_t count);
    // Starts over.
    void reset();
    // The digest in lower-case hexadecimal; the digest starts over.
    std::string hex();

private:
    evp_md_ctx_st* context_;
};

}  // namespace kv
