// Files the server keeps as attachments. `attachment upload` attaches a local file
// to the reply of the current chat task and `attachment download` saves one to a
// local directory. The attachment's route and the description links are shared with
// `issue attachment` (cmd/issue/attachment.h), whose replace keeps those links working.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct AttachmentUploadOptions {
  std::string Path;
  std::string Task;  // the chat task; empty: the client's task (TAVIX_TASK_ID)
};

struct AttachmentDownloadOptions {
  std::string AttachmentID;
  std::string OutputDir = ".";
  std::size_t MaxBytes = cli::kMaxDownloadBytes;  // a longer body fails and writes nothing
  bool Clobber = false;  // replace a file of the same name that is already there
};

// The server's route of one attachment, its id escaped as a path segment.
std::string attachmentPath(std::string_view id);

// A backslash before every backslash, "[", "]", "(" and ")", in one pass.
std::string escapeMarkdownLabel(std::string_view label);

// Whether the description holds a link, image or file card "[label](oldURL)" whose
// label has no "]".
bool attachmentURLReferencedInDesc(std::string_view desc, std::string_view oldURL);

struct rewrittenDesc {
  std::string text;
  int count = 0;
};
// Points every such link at the new URL; a label that is the old file name (as typed
// or escaped) becomes the new file name, escaped, when the names differ.
rewrittenDesc rewriteAttachmentURLInDesc(std::string_view desc, std::string_view oldURL,
                                         std::string_view oldName, std::string_view newURL,
                                         std::string_view newName);

Error runAttachmentUpload(const cli::CommandEnv& env, const AttachmentUploadOptions& opts);
Error runAttachmentDownload(const cli::CommandEnv& env, const AttachmentDownloadOptions& opts);

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newAttachmentDownloadCmd(cmdkit::RunFunc<AttachmentDownloadOptions> runF = {});
std::unique_ptr<cmdkit::Command> newAttachmentUploadCmd(cmdkit::RunFunc<AttachmentUploadOptions> runF = {});

}  // namespace tavix::cmd
