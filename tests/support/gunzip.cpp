/*
 * Inflates a gzip stream held in memory, 4096 bytes of output at a time.
 */
#include "support/gunzip.h"

#include <zlib.h>

namespace tavix::testsupport {

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Runs until zlib reports something other than progress. A truncated stream ends in Z_BUF_ERROR,
  // not Z_STREAM_END, so its partial output is discarded.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace tavix::testsupport
