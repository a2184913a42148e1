/*
 * Draws random bytes straight from the kernel and spells them in hex, and compares two strings
 * without stopping at their first difference.
 */
#include "base/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace tavix {

Result<std::string> RandomHex(std::size_t nbytes) {
  std::vector<unsigned char> raw(nbytes);
  std::size_t got = 0;
  // getrandom may hand over fewer bytes than asked, so each pass asks for the remainder behind
  // what has arrived.
  while (got < nbytes) {
    ssize_t n = ::getrandom(raw.data() + got, nbytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(nbytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tavix
