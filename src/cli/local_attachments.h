// Local files that a command attaches to what it writes on the server (an issue, a
// comment, a channel message): each path checked to lie inside the working directory
// unless allowed, and read before anything is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"
#include "cli/upload.h"

namespace tavix::cli {

// A local file read whole before anything is written to the server.
struct pendingAttachment {
  std::string path;  // as typed
  UploadSource data;  // read from disk as it is sent
};

// After trimming, starts with "http://" or "https://".
bool isHTTPURL(std::string_view s);
Error ensureAttachmentWithinWorkdir(const CommandEnv& env, std::string_view path,
                                    bool allowExternalFile);
// In order: URLs are skipped with a notice on standard error; every other path must
// lie inside the working directory (unless allowed) and is read whole.
Result<std::vector<pendingAttachment>> collectLocalAttachments(
    const CommandEnv& env, const std::vector<std::string>& paths, bool allowExternalFile);

}  // namespace tavix::cli
