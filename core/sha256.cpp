#include "core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kv {

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::reset() { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }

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
