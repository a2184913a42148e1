// A small SHA-256 digest over OpenSSL's EVP interface, for bundles, packages, downloads
// and files whose bytes must hash exactly as the server hashes them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavix {

// Incremental SHA-256. Not copyable; one digest per object.
class Sha256 {
 public:
  using Sum = std::array<unsigned char, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // Ends the digest; the object must not be updated afterwards.
  Sum Final();

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so OpenSSL's headers stay in the .cpp
};

// The 64 lower-case hexadecimal digits of a digest.
std::string HexDigest(const Sha256::Sum& sum);

// The lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace tavix
