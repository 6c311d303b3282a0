// The SHA-256 of the bytes a reader reads, taken as it reads them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quillmoss::engine {

// A SHA-256 fed piece by piece; hex() ends it. Feeding the same bytes in any split gives the
// same digest:
//   sha256_digest d; d.update("ab"); d.update("c");
//   d.hex() -> "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
class sha256_digest {
 public:
  sha256_digest();
  ~sha256_digest();
  sha256_digest(const sha256_digest&) = delete;
  sha256_digest& operator=(const sha256_digest&) = delete;

  void update(std::string_view bytes);
  // The digest in lower-case hex; "" when the library failed (then every later call too).
  std::string hex();

 private:
  struct context;
  std::unique_ptr<context> context_;
  bool ok_ = true;
};

}  // namespace quillmoss::engine
