#include "core/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kv {

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

namespace {

// SHA-256 from OpenSSL's default provider, fetched once. The system's
// OpenSSL configuration is not read: it can only add providers and engines
// this digest has no use for, and reading it costs a short transfer more
// than its digest does.
const EVP_MD* sha256Method()
{
    static const EVP_MD* const method = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return method;
}

}  // namespace

void Sha256::reset() { EVP_DigestInit_ex(context_, sha256Method(), nullptr); }

void Sha256::update(const void* bytes, std::size_t count) { EVP_DigestUpdate(context_, bytes, count); }

std::string Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char* const digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    reset();
    return text;
}

}  // namespace kv
