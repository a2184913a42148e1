/*
 * Appends lines to a run file through a raw descriptor and keeps a torn line from running into the
 * next. countLines repairs an end left by an earlier writer, while torn_ lets writeLine repair a
 * failure of its own. Nothing here locks, so callers hold mu once the file is shared.
 */
#include "daemon/trace/jsonl_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tavix::trace {

namespace {

constexpr std::size_t kCountBlock = 32 * 1024;

}  // namespace

JSONLStore::jsonlFile::~jsonlFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::int64_t> JSONLStore::jsonlFile::countLines() {
  std::vector<char> buf(kCountBlock);
  std::int64_t lines = 0;
  off_t offset = 0;
  // Starting with a line feed makes an empty file count as 0 lines, with nothing written to it.
  char last = '\n';
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    lines += std::count(buf.data(), buf.data() + n, '\n');
    last = buf[static_cast<std::size_t>(n) - 1];
    offset += n;
  }
  if (last != '\n') {
    if (Error err = writeAll("\n")) return Fail(err);
    ++lines;
  }
  return lines;
}

Error JSONLStore::jsonlFile::writeAll(std::string_view data) {
  if (fd_ < 0) return PathErr("write", path, EBADF);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      // If no byte went out, the file's end is unchanged and needs no repair.
      if (done > 0) torn_ = true;
      return PathErr("write", path, code);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error JSONLStore::jsonlFile::writeLine(std::string_view data) {
  if (torn_) {
    if (Error err = writeAll("\n")) return err;
    torn_ = false;
  }
  return writeAll(data);
}

Error JSONLStore::jsonlFile::closeFile() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so a failed close is not repeated on a number that may by then
  // belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return PathErr("close", path, errno);
  return {};
}

}  // namespace tavix::trace
