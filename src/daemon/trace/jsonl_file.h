// A run file open for appending. Internal to the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/trace/store.h"

namespace tavix::trace {

struct JSONLStore::jsonlFile {
  jsonlFile(int fd, std::string path) : fd_(fd), path(std::move(path)) {}
  ~jsonlFile();
  jsonlFile(const jsonlFile&) = delete;
  jsonlFile& operator=(const jsonlFile&) = delete;

  // The number of lines already in the file, read from the start in blocks without
  // moving the write position. A last line without its line feed (a crash in the
  // middle of a write) is ended first and counted, so the next line starts on a line
  // of its own and the numbering matches the line count.
  Result<std::int64_t> countLines();

  // Writes one encoded line (line feed included) in one go. After a write that failed
  // part way, the next line starts with a line feed so it is not glued to the torn one.
  Error writeLine(std::string_view data);

  // Closes the descriptor; later writes fail. Safe to call twice.
  Error closeFile();

  std::mutex mu;                     // serialises the appends to this file
  std::atomic<std::int64_t> seq{0};  // the last sequence number handed out

 private:
  Error writeAll(std::string_view data);

  int fd_;
  bool torn_ = false;  // a write failed part way; the file does not end in a line feed

 public:
  const std::string path;
};

}  // namespace tavix::trace
