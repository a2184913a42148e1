// The desktop agent (ZiverER) writes its outputs below ~/.ziverer/outputs and links
// them as nestvault://local/<absolute path>. No reader can open such a link, so
// before a comment written inside an agent context is posted, each linked output
// file is uploaded as an attachment of the issue and its links are rewritten to the
// attachment's durable URL.
//
//   auto media = collectZiverERNestvaultMedia(env, body);          // reads, no request
//   guardLocalPathLinks(..., maskZiverERNestvaultTargets(body, *media), ...);
//   auto sent = uploadAndRewriteZiverERNestvaultMedia(env, ctx, client, issueID, body, *media);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cli {

inline constexpr std::size_t kMaxNestvaultMediaFiles = 16;
inline constexpr std::size_t kMaxNestvaultMediaBytes = std::size_t{32} << 20;
// Never resolves: the reserved top-level domain guarantees it.
inline constexpr std::string_view kNestvaultMaskHost = "ziverer-media.invalid";

struct nestvaultReference {
  std::string target;
  std::string path;  // cleaned absolute path from the URI
};

struct pendingZiverERNestvaultMedia {
  std::string path;                  // symbolic links resolved
  std::string data;
  std::vector<std::string> targets;  // every distinct link text that led here
};

struct nestvaultParse {
  bool isNestvault = false;
  std::string path;
};

// Not a nestvault URI (no error) when the text has another scheme or is no URL.
Result<nestvaultParse> parseZiverERNestvaultLocalPath(std::string_view target);
// ~/.ziverer/outputs, absolute, links resolved where possible.
Result<std::string> ziverEROutputsRoot(const CommandEnv& env);

struct resolvedOutputFile {
  std::string path;
  std::size_t size = 0;
};
// Resolves every link first, then requires the result inside `root` and a regular file.
Result<resolvedOutputFile> resolveZiverEROutputPath(const std::string& root,
                                                    const std::string& path);

// Empty outside an agent context or without nestvault links.
Result<std::vector<pendingZiverERNestvaultMedia>> collectZiverERNestvaultMedia(
    const CommandEnv& env, std::string_view body);
// The body with each media target replaced by https://<mask host>/<index>, for the guard.
std::string maskZiverERNestvaultTargets(std::string_view body,
                                        const std::vector<pendingZiverERNestvaultMedia>& media);

struct rewrittenBody {
  std::string body;
  std::vector<std::string> attachmentIDs;  // in media order
};
Result<rewrittenBody> uploadAndRewriteZiverERNestvaultMedia(
    const CommandEnv& env, const Context& ctx, const APIClient& client, std::string_view issueID,
    std::string_view body, const std::vector<pendingZiverERNestvaultMedia>& media);

}  // namespace tavix::cli
