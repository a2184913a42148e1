// `issue attachment list|remove|replace` and the top-level `attachment
// download|upload`.
#include <string>
#include <vector>

#include "cli/issue_attachment.h"
#include "cmd/attachment.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Help text that states an order of steps and a promise about failures. The work is done by
// cli::runIssueAttachmentReplace, so a change to its order must be matched here.
constexpr const char* kReplaceLong =
    "Replaces an existing attachment by uploading a new file and deleting the old one.\n"
    "The replace is description-aware:\n\n"
    "  • If the old attachment URL is NOT referenced in the issue description: uploads the new\n"
    "    file and deletes the old one (simple path).\n\n"
    "  • If the old attachment URL IS referenced in the issue description: uploads the new file,\n"
    "    rewrites the description to point to the new URL, updates the issue, then deletes the\n"
    "    old attachment. If the description update fails, the old attachment is NOT deleted.\n\n"
    "  • If the display name changed (new filename differs from old), the description label is\n"
    "    also updated to match the new filename.\n\n"
    "Fail-closed: on any error mid-sequence, the old attachment is preserved to avoid 404 links.\n"
    "Note: deletion requires you to be the original uploader or a workspace admin.";

// The variable and the --task flag named here must agree with the flag bound in newAttachmentCmd.
constexpr const char* kUploadLong =
    "Upload a local file so it is attached to the reply of the current chat task.\n\n"
    "Intended for agents running inside a chat task: the file is tagged with the\n"
    "task and, when the task completes, the server binds it to the assistant reply\n"
    "it produces — it appears as an attachment card below your reply even if you\n"
    "paste nothing. The command also returns a markdown snippet you may paste on its\n"
    "own line to place the item: files use !file[name](url) (a card), images use\n"
    "![name](url) (inline).\n\n"
    "The task id is read from TAVIX_TASK_ID (set by the daemon inside a task);\n"
    "override it with --task when needed.";

}  // namespace

// The handlers capture nothing and read their flags by name when the command runs. A name passed
// to GetString must therefore match one registered on the same command; nothing checks this when
// compiling.
std::unique_ptr<Command> newIssueAttachmentCmd() {
  auto group = std::make_unique<Command>("attachment", "Manage attachments on an issue");

  auto list = leaf("list <issue-id>", "List attachments on an issue", 1,
                   [](Command& c, const Args& args) {
                     return cli::runIssueAttachmentList(commandEnv(c), {args[0], c.GetString("output")});
                   });
  list->Flags().String("output", "table", kOutputHelp);

  auto remove = leaf("remove <issue-id> <attachment-id>...",
                     "Remove one or more attachments from an issue", -1,
                     [](Command& c, const Args& args) {
                       // The first argument is the issue and the rest are attachments: AB-1 x y
                       // gives issue AB-1 with ids x and y. Taking args[0] and begin() + 1 relies
                       // on the minimum set below.
                       cli::IssueAttachmentRemoveOptions o{args[0], Args(args.begin() + 1, args.end())};
                       return cli::runIssueAttachmentRemove(commandEnv(c), o);
                     });
  // Two is the least that makes sense, an issue and one attachment. The leaf takes a fixed count,
  // so this open-ended rule is set separately.
  remove->args = cmdkit::MinimumNArgs(2);

  // Listing file as required has the flag demanded along with the two arguments, so the handler
  // can read it without a check of its own. The flag itself is registered further down, under the
  // same name.
  auto replace = requiredLeaf(
      "replace <issue-id> <attachment-id> --file <new-file>",
      "Replace an attachment with a new file (upload new, rewrite desc if needed, delete old)", 2,
      {"file"}, [](Command& c, const Args& args) {
        cli::IssueAttachmentReplaceOptions o{args[0], args[1], c.GetString("file"),
                                             c.GetString("output")};
        // The options are built before the interruptible part starts and are borrowed by
        // reference, so they must outlive that call, as they do here.
        return interruptible(c, [&](const cli::CommandEnv& env) { return cli::runIssueAttachmentReplace(env, o); });
      });
  replace->longDesc = kReplaceLong;
  replace->Flags().String("file", "", "Path to the new file (required)");
  replace->Flags().String("output", "json", kOutputHelp);

  // The group takes ownership and the local pointers are null afterwards, so flags, help and
  // argument rules have to be set before this point.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(remove));
  group->AddCommand(std::move(replace));
  return group;
}

// A separate group that shares the name of the one above, so the two must hang under different
// parents: this one works by attachment id or file path and needs no issue.
std::unique_ptr<Command> newAttachmentCmd() {
  auto group = std::make_unique<Command>("attachment", "Work with attachments");
  group->groupID = "additional";

  // Built with an argument count of 1, which is what lets the handler read args[0] directly.
  auto download = leaf("download <attachment-id>", "Download an attachment to a local file", 1,
                       [](Command& c, const Args& args) {
                         cli::AttachmentDownloadOptions o;
                         o.AttachmentID = args[0];
                         o.OutputDir = c.GetString("output-dir");
                         return interruptible(c, [&](const cli::CommandEnv& env) {
                           return cli::runAttachmentDownload(env, o);
                         });
                       });
  download->longDesc = "Download an attachment by its ID to a local file.";
  download->example =
      "  # Download an image attachment to the current directory\n"
      "  $ tavix attachment download abc123\n\n"
      "  # Download to a specific directory\n"
      "  $ tavix attachment download abc123 -o /tmp/images";
  // The last argument is the short form, so -o means a directory here, as the example shows, and
  // not an output format.
  download->Flags().String("output-dir", ".", "Directory to save the downloaded file", "o");

  auto upload = leaf("upload <path>", "Upload a file to attach to your chat reply", 1,
                     [](Command& c, const Args& args) {
                       // Without --task this passes an empty text on; the environment variable is
                       // not read in this handler.
                       cli::AttachmentUploadOptions o{args[0], c.GetString("task")};
                       return interruptible(c, [&](const cli::CommandEnv& env) {
                         return cli::runAttachmentUpload(env, o);
                       });
                     });
  upload->longDesc = kUploadLong;
  upload->example =
      "  # Attach an image to the current chat reply\n"
      "  $ tavix attachment upload ./chart.png";
  upload->Flags().String("task", "", "Chat task id to attach to (defaults to TAVIX_TASK_ID)");

  // As in the issue group, both commands must be complete before they are moved in.
  group->AddCommand(std::move(download));
  group->AddCommand(std::move(upload));
  return group;
}

}  // namespace tavix::cmd
