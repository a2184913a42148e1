/*
 * Builds tar bytes in memory: each entry gives an optional PAX header with its records, then a
 * 512-byte ustar header and the data padded to whole blocks, and two zero blocks end the archive.
 * The result can be gzipped or written to a file, with failures reported through gtest.
 */
#include "support/tar_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

namespace tavix::testsupport {
namespace {

// Zero-padded octal digits filling width-1 bytes, then a NUL.
void octal(char* field, std::size_t width, std::uint64_t value) {
  // Fills from the last digit leftwards, dropping what does not fit: width 8 and 0644 give
  // "0000644" and a NUL.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

std::string header(const std::string& name, char type, unsigned mode, std::int64_t size, bool rawSize,
                   const std::string& linkname) {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  if (rawSize) {
    // Base-256: the high bit of the first byte flags it, the rest is two's complement.
    auto v = static_cast<std::uint64_t>(size);
    for (int i = 0; i < 4; ++i) h[124 + i] = static_cast<char>(size < 0 ? 0xff : 0);
    // The low 8 bytes go big-endian into bytes 4 to 11 of the field, after the sign bytes; -1
    // becomes twelve 0xff bytes.
    for (int i = 0; i < 8; ++i) h[124 + 11 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
    h[124] = static_cast<char>(size < 0 ? 0xff : 0x80);
  } else {
    octal(h + 124, 12, static_cast<std::uint64_t>(size));
  }
  octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 157, linkname.data(), std::min<std::size_t>(linkname.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so this comes after every other field and
  // before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

std::string padded(const std::string& data) {
  std::string out = data;
  // Rounds up to whole blocks: 1 byte becomes 512, 512 stay 512, and empty data adds nothing.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string paxRecord(const std::string& kv) {
  // "<len> key=value\n", where len counts itself.
  std::size_t len = kv.size() + 3;
  while (std::to_string(len).size() + kv.size() + 2 != len) ++len;
  // For "path=abc" (8 bytes) the search starts at 11, but two digits need 12, so the record is "12
  // path=abc\n".
  return std::to_string(len) + " " + kv + "\n";
}

}  // namespace

std::string TarOf(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    if (!e.pax.empty()) {
      std::string body;
      for (const std::string& kv : e.pax) body += paxRecord(kv);
      out += header("PaxHeaders/x", 'x', 0644, static_cast<std::int64_t>(body.size()), false, "");
      out += padded(body);
    }
    // With rawSize the size in the header need not match the data that follows it.
    std::int64_t size = e.rawSize ? e.size : static_cast<std::int64_t>(e.data.size());
    out += header(e.name, e.type, e.mode, size, e.rawSize, e.linkname);
    out += padded(e.data);
  }
  out += std::string(1024, '\0');
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 31 is the largest window, 15, plus 16, which makes zlib write a gzip wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  ASSERT_TRUE(f.good()) << path;
}

}  // namespace tavix::testsupport
