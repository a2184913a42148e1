// Downloads that go straight to a file: the body is written as it arrives into a
// temporary file beside the target and renamed over it at the end, so memory stays
// flat in the file's size and a failure leaves no partial file (nor touches one that
// was there). The transfer is bounded by a pause, not by its length (cli/transfer.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"

namespace tavix::cmd {

// A file being written in a directory under a temporary name until Commit renames it
// to its name; dropped without Commit, it is removed.
class PartialFile {
 public:
  // Creates the temporary file in `dir`: fails at once when the directory is missing
  // or cannot be written.
  static Result<PartialFile> Create(const std::string& dir);
  PartialFile(PartialFile&& o) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile();

  Error Write(std::string_view data);
  // Syncs the data, gives the file `mode` and renames it to `path` (in the same
  // directory): replacing what was there when `replace`, else failing with
  // ErrExist (wrapped) when anything already stands at `path`, however late it came.
  Error Commit(const std::string& path, mode_t mode, bool replace = true);

 private:
  PartialFile() = default;
  int fd_ = -1;
  std::string tmp_;
};

// The name a file from the server is saved under: the last element of `name` (no
// directory part of it is ever used), without leading dots (a server's name must not
// make a hidden file such as ".profile" or ".bashrc"), control characters as "_";
// empty when nothing is left.
std::string downloadFileName(std::string_view name);

// GETs `url` as APIClient::DownloadFile does (the standard headers for a server path
// only) and writes its body to `file`: at most `limit` bytes ("download exceeds ..."),
// through a client without a bound on the whole exchange, failing once nothing has
// arrived for the client's TransferIdle, and with a progress line labelled `label` on
// the client's ProgressOut. Gives the byte count.
Result<std::uint64_t> downloadToFile(const cli::APIClient& client, const Context& ctx,
                                     std::string_view url, std::size_t limit, PartialFile& file,
                                     const std::string& label);

}  // namespace tavix::cmd
