// SHA-256 through OpenSSL's EVP interface.
#include "engine/digest.hpp"

#include <openssl/evp.h>

namespace quillmoss::engine {

// Bytes go into one OpenSSL context that lives as long as the digest; ok_ turns false at the first
// failure or once hex() has finished, and then update() does nothing and hex() returns "".
struct sha256_digest::context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~context() { EVP_MD_CTX_free(md); }
};

sha256_digest::sha256_digest() : context_(std::make_unique<context>()) {
  ok_ = context_->md != nullptr && EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) == 1;
}

// Defined here because unique_ptr can only delete a complete context.
sha256_digest::~sha256_digest() = default;

void sha256_digest::update(std::string_view bytes) {
  // An empty view's data() may be null, so it is skipped.
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) == 1;
}

std::string sha256_digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(context_->md, digest, &length) == 1;
  if (!ok_) return {};
  ok_ = false;  // finished: EVP needs a new init before more bytes
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xba gives "ba".
    text += hex_digits[digest[i] >> 4];
    text += hex_digits[digest[i] & 15];
  }
  return text;
}

}  // namespace quillmoss::engine
