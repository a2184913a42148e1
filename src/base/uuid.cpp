/*
 * Parses, prints and generates UUIDs as 16 bytes in the order their digits are written. ParseUUID
 * picks the form by length alone and strips any wrapping before reading digit pairs. The
 * generators fill the whole array with random bytes first, then overwrite the bits that have a
 * fixed meaning.
 */
#include "base/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"
#include "base/strings.h"

namespace tavix {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits as one byte; -1 when either is no digit.
int hexByte(std::string_view s, std::size_t at) {
  int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

Error invalidFormat() { return NewError("invalid UUID format"); }

}  // namespace

Result<UUID> ParseUUID(std::string_view s) {
  UUID id{};
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {
      std::string_view prefix = s.substr(0, 9);
      if (!EqualFold(prefix, "urn:uuid:")) return Fail(NewError("invalid urn prefix: " + Quote(prefix)));
      s.remove_prefix(9);
      break;
    }
    // Dropping one character at each end leaves the 36-character form, which the code after the
    // switch checks.
    case 36 + 2:
      s = s.substr(1, 36);
      break;
    case 32: {
      for (std::size_t i = 0; i < 16; ++i) {
        int b = hexByte(s, i * 2);
        if (b < 0) return Fail(invalidFormat());
        id[i] = static_cast<std::uint8_t>(b);
      }
      return id;
    }
    default:
      return Fail(NewError("invalid UUID length: " + std::to_string(s.size())));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(invalidFormat());
  // Where each byte's digit pair starts, stepping over the hyphens at 8, 13, 18 and 23.
  static constexpr std::size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    int b = hexByte(s, kOffsets[i]);
    if (b < 0) return Fail(invalidFormat());
    id[i] = static_cast<std::uint8_t>(b);
  }
  return id;
}

std::string FormatUUID(const UUID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xF]);
  }
  return out;
}

Result<UUID> NewUUIDv7(std::chrono::system_clock::time_point now) {
  UUID id{};
  if (::getentropy(id.data(), id.size()) != 0) return Fail(Wrap(ErrnoErr(errno), "generate random bytes"));
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // Highest byte first, so byte order follows time: 0x0123456789AB is stored as 01 23 45 67 89 AB.
  // It must follow the random fill, which would otherwise overwrite it.
  for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // The high four bits become the version and the low four stay random.
  id[6] = static_cast<std::uint8_t>(0x70 | (id[6] & 0x0F));
  // The top two bits become binary 10, so this byte prints with 8, 9, a or b first.
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3F));
  return id;
}

Result<UUID> NewUUIDv4() {
  UUID id{};
  if (::getentropy(id.data(), id.size()) != 0) return Fail(Wrap(ErrnoErr(errno), "generate random bytes"));
  id[6] = static_cast<std::uint8_t>(0x40 | (id[6] & 0x0F));
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3F));
  return id;
}

}  // namespace tavix
