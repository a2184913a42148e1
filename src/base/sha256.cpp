#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace tavix {

namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup, which shows
// on bundles made of many small files.
const EVP_MD* sha256Method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* asCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Both calls fail only when memory is exhausted, which C++ reports as bad_alloc.
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(asCtx(ctx_), sha256Method(), nullptr) != 1) {
    EVP_MD_CTX_free(asCtx(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(asCtx(ctx_)); }

void Sha256::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(asCtx(ctx_), data.data(), data.size());
}

Sha256::Sum Sha256::Final() {
  Sum sum{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(asCtx(ctx_), sum.data(), &len);
  return sum;
}

std::string HexDigest(const Sha256::Sum& sum) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(sum.size() * 2, '\0');
  for (std::size_t i = 0; i < sum.size(); ++i) {
    out[2 * i] = kDigits[sum[i] >> 4];
    out[2 * i + 1] = kDigits[sum[i] & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return HexDigest(h.Final());
}

}  // namespace tavix
