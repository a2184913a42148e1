// Hand-made tar archives for tests (plugin packages, release archives): each entry's
// ustar header is written byte by byte, so a test can give an archive any name, type
// or size that a real tar tool would refuse to produce, then gzip it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavix::testsupport {

struct TarEntry {
  TarEntry(std::string n, char t = '0', std::string d = "", unsigned m = 0644, std::string link = "")
      : name(std::move(n)), type(t), data(std::move(d)), mode(m), linkname(std::move(link)) {}

  std::string name;
  char type = '0';  // '0' file, '5' directory, '1' hard link, '2' symlink, '3' char, '4' block, '6' fifo
  std::string data;
  unsigned mode = 0644;
  std::string linkname;
  // When set, the size field is written in base-256 as this (possibly negative) value.
  bool rawSize = false;
  std::int64_t size = 0;
  // PAX records ("key=value") written in an extended header before this entry.
  std::vector<std::string> pax;
};

// The tar stream of the entries with its end-of-archive blocks.
std::string TarOf(const std::vector<TarEntry>& entries);
// gzip of the bytes.
std::string Gzip(const std::string& data);
// Writes `data` to `path`.
void WriteBytes(const std::string& path, const std::string& data);

}  // namespace tavix::testsupport
