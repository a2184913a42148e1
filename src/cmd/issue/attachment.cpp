/*
 * Lists, removes and replaces the files attached to an issue, and builds the commands for it. Each
 * command's action copies its arguments into a shared options record and hands that to a run
 * function, or to a substitute passed in by the caller. The run function opens a time-limited
 * scope, resolves the issue reference, and then uses the resolved ID in request paths and the
 * display key in messages. List and remove share one helper that fetches the issue's attachment
 * list. Replace reads the old attachment and the description first, then uploads, updates the
 * description if it links the old file, and deletes last.
 */
#include "cmd/issue/attachment.h"

#include <chrono>
#include <filesystem>
#include <ostream>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cli/errors.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/local_attachments.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "cmd/attachment/manage.h"
#include "cmd/deadline_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Help text that promises the order runIssueAttachmentReplace follows: upload, description update,
// delete. A change to that order has to be made here too.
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

// Budgets cover the whole scope, not single requests: remove's 30 seconds span the issue lookup,
// the list fetch and the deletes of all ids given. Replace's 90 seconds cover the reads before the
// upload; the upload and what follows run on other contexts.
constexpr Duration kListBudget = std::chrono::seconds(15);
constexpr Duration kRemoveBudget = std::chrono::seconds(30);
constexpr Duration kReplaceBudget = std::chrono::seconds(90);

// The display key of the issue an attachment belongs to, or its id when the issue
// cannot be read.
std::string ownerIssueKey(const APIClient& client, const Context& ctx, const std::string& owner) {
  Json ownerIssue;
  // GetJSON returns an error that tests true on failure, so the negation means the read worked. A
  // failed read is dropped, because the key only improves a message that is already reporting an
  // error.
  if (!client.GetJSON(ctx, issuePath(owner), &ownerIssue)) {
    if (std::string key = issueDisplayKey(ownerIssue); !key.empty()) return key;
  }
  return owner;
}

// Why an attachment that is not on the issue's list is left alone.
Error notOnIssueError(const DeadlineScope& scope, const std::string& id, const resolvedID& issue) {
  // Asks the server about the attachment to choose the message: the read failed, no issue owns it,
  // or another issue does. Each path returns an error, so the caller can count the id as failed
  // without a further check.
  Json record;
  if (Error err = scope.client().GetJSON(scope.ctx(), attachmentPath(id), &record)) {
    return Wrap(err, "get attachment");
  }
  std::string owner = fieldText(record, "issue_id");
  if (owner.empty()) {
    return Errorf("attachment {} is not attached to issue {}; not removed", id, issue.Display);
  }
  return Errorf("attachment {} belongs to issue {}, not {}; not removed", id,
                ownerIssueKey(scope.client(), scope.ctx(), owner), issue.Display);
}

// A request sent after an upload: the upload may have outlasted any budget opened
// before it, so the request gets its own from the moment it is sent.
template <class Fn>
Error afterUpload(const CommandEnv& env, Fn&& send) {
  // Built from env.ctx, not from the scope's context, whose clock started before the upload. The
  // result is held in err so that cancel runs after send has returned.
  auto [ctx, cancel] = APIContext(env.ctx, env.env);
  Error err = send(ctx);
  cancel();
  return err;
}

// The issue named by the command and its attachment list, under one budget.
struct issueAttachments {
  // The scope travels with the list because remove goes on to send its deletes through the same
  // client and context, within what is left of the budget.
  DeadlineScope scope;
  resolvedID issue;
  // Kept as the server sent it. Its shape is not checked here, so users of it test is_array before
  // walking it.
  Json list;
};
Result<issueAttachments> openIssueAttachments(const CommandEnv& env, const std::string& ref,
                                              Duration budget) {
  auto scope = DeadlineScope::Open(env, budget);
  if (!scope) return Fail(scope.error());
  auto issue = resolveIssueRef(scope->ctx(), scope->client(), ref);
  if (!issue) return Fail(Wrap(issue.error(), "resolve issue"));
  Json list;
  if (Error err = scope->client().GetJSON(scope->ctx(), issuePath(issue->ID) + "/attachments", &list)) {
    return Fail(Wrap(err, "list attachments"));
  }
  return issueAttachments{std::move(*scope), std::move(*issue), std::move(list)};
}

}  // namespace

Error runIssueAttachmentList(const CommandEnv& env, const IssueAttachmentListOptions& opts) {
  auto found = openIssueAttachments(env, opts.IssueRef, kListBudget);
  if (!found) return found.error();
  const Json& list = found->list;
  // JSON output is the server's reply unchanged, whatever its shape; the table below picks out
  // five fields.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), list);
  std::vector<std::vector<std::string>> rows;
  // A reply that is not an array gives a table with headers and no rows, not an error.
  if (list.is_array()) {
    for (const Json& a : list) {
      // Sixteen bytes keep a timestamp down to the minute: 2024-05-01T09:30:00Z is shown as
      // 2024-05-01T09:30.
      rows.push_back({fieldText(a, "id"), fieldText(a, "filename"), fieldText(a, "content_type"),
                      fieldText(a, "size_bytes", NumberText::FloatDefault),
                      firstBytes(fieldText(a, "created_at"), 16)});
    }
  }
  PrintTable(env.Out(), {"ID", "FILENAME", "CONTENT TYPE", "SIZE", "CREATED"}, rows);
  return {};
}

Error runIssueAttachmentRemove(const CommandEnv& env, const IssueAttachmentRemoveOptions& opts) {
  if (Error err = env.RequireAgentTaskToken()) return err;
  // Only the issue's own attachments are deleted: an id copied from another issue
  // (or a chat) must not remove a file that issue still links to.
  auto found = openIssueAttachments(env, opts.IssueRef, kRemoveBudget);
  if (!found) return found.error();
  // These point into found, which lives to the end of the function, so they stay valid through the
  // loop.
  const DeadlineScope* scope = &found->scope;
  const resolvedID* issue = &found->issue;
  const Json& list = found->list;
  // Matches ids without regard to case. An empty id matches nothing, so it cannot pair up with a
  // list entry that lacks an id. The list was read once before the loop and does not change as
  // attachments are deleted.
  auto onIssue = [&list](const std::string& id) {
    if (!list.is_array()) return false;
    for (const Json& a : list) {
      if (!id.empty() && EqualFold(fieldText(a, "id"), id)) return true;
    }
    return false;
  };
  // A failure is said once: alone it is the command's error; among several ids each
  // is said as it happens and the command ends with their count.
  const bool several = opts.AttachmentIDs.size() > 1;
  Error first;
  std::size_t failed = 0;
  for (const std::string& id : opts.AttachmentIDs) {
    // The delete is sent only for an id found in the list; for others notOnIssueError sends a read
    // to explain the refusal.
    Error err = onIssue(id) ? scope->client().DeleteJSON(scope->ctx(), attachmentPath(id))
                            : notOnIssueError(*scope, id, *issue);
    if (err) {
      if (several) env.Err() << "error: remove attachment " << TerminalSafe(id) << ": " << TerminalSafe(err.Message()) << "\n";
      // The first error is kept because it decides the exit code when several ids were given. The
      // loop carries on, so one bad id does not hold back the rest.
      if (!first) first = err;
      ++failed;
      continue;
    }
    env.Err() << "Removed attachment " << TerminalSafe(id) << " from issue " << TerminalSafe(issue->Display) << ".\n";
  }
  // For a single id, first is either its own error or the empty success value; for several it is
  // returned here only when none failed.
  if (!several || !first) return first;
  // With three ids of which two fail, the message is "2 of 3 attachments were not removed" and the
  // exit code is that of the first failure.
  return WithExitCode(ExitCodeFor(first), Errorf("{} of {} attachments were not removed", failed,
                                                 opts.AttachmentIDs.size()));
}

Error runIssueAttachmentReplace(const CommandEnv& env, const IssueAttachmentReplaceOptions& opts) {
  if (Error err = env.RequireAgentTaskToken()) return err;
  auto scope = DeadlineScope::Open(env, kReplaceBudget);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const Context& ctx = scope->ctx();
  auto issue = resolveIssueRef(ctx, client, opts.IssueRef);
  if (!issue) return Wrap(issue.error(), "resolve issue");
  const std::string& oldID = opts.AttachmentID;
  // The --file value is checked and opened before anything on the server changes, so a bad path
  // ends the command with the issue as it was.
  if (isHTTPURL(opts.File)) return NewError("--file must be a local file path, not a URL");
  auto data = UploadSource::File(pathInWorkDir(env, opts.File), opts.File);
  if (!data) return Wrapf(data.error(), "read file {}", opts.File);

  Json old;
  if (Error err = client.GetJSON(ctx, attachmentPath(oldID), &old)) {
    return Wrap(err, "fetch old attachment metadata");
  }
  std::string oldURL = fieldText(old, "url");
  std::string oldName = fieldText(old, "filename");
  // The URL is what the description is searched for, so without one it cannot be told whether the
  // issue still links to the old file.
  if (oldURL.empty()) return Errorf("old attachment {} has no URL in server response", oldID);
  // Replacing deletes the old attachment, so it must be this issue's own.
  if (std::string owner = fieldText(old, "issue_id"); !owner.empty() && owner != issue->ID) {
    return Errorf("attachment {} belongs to issue {}, not {}; not replaced", oldID,
                  ownerIssueKey(client, ctx, owner), issue->Display);
  }
  Json current;
  if (Error err = client.GetJSON(ctx, issuePath(issue->ID), &current)) {
    return Wrap(err, "fetch issue description");
  }
  std::string desc = fieldText(current, "description");
  std::string newName = TrimSpace(opts.File);
  // Both separators count on every platform: docs/plan.pdf and C:\tmp\plan.pdf both give plan.pdf.
  // A name without a separator is kept whole.
  if (auto cut = newName.find_last_of("/\\"); cut != std::string::npos) newName = newName.substr(cut + 1);

  // Decided once, from the text read before the upload. It selects the branch below and also
  // shapes the final output.
  const bool referenced = attachmentURLReferencedInDesc(desc, oldURL);
  std::string newID;
  int refs = 0;
  if (!referenced) {
    // Uses env.ctx rather than ctx, so a long upload is not cut off by the scope's 90 seconds.
    auto id = UploadFile(client, env.ctx, *data, newName, issue->ID);
    if (!id) return Wrap(id.error(), "upload new file");
    newID = *id;
    env.Err() << "Uploaded " << opts.File << " (new attachment ID: " << TerminalSafe(newID) << ")\n";
    // The delete comes after the upload, so a failed upload leaves the old file in place. If the
    // delete fails, both files exist, and the message gives both ids so the old one can be removed
    // by hand.
    if (Error err = afterUpload(env, [&](const Context& c) { return client.DeleteJSON(c, attachmentPath(oldID)); })) {
      return Errorf("new file uploaded (attachment {}) but failed to remove old attachment {}: {}\n"
                    "Action required: manually remove attachment {} or it will remain on issue {}.",
                    newID, oldID, err.Message(), oldID, issue->Display);
    }
  } else {
    // This branch needs the new file's URL as well as its id, since the URL goes into the
    // description.
    auto uploaded = UploadFileToIssue(client, env.ctx, *data, newName, issue->ID);
    if (!uploaded) return Wrap(uploaded.error(), "upload new file");
    newID = uploaded->ID;
    env.Err() << "Uploaded " << opts.File << " (new attachment ID: " << TerminalSafe(newID) << ")\n";
    // Both names are passed along with the URLs so that a link's label can follow a changed
    // filename. The result holds the new text and the number of references changed.
    rewrittenDesc rewritten = rewriteAttachmentURLInDesc(desc, oldURL, oldName, uploaded->URL, newName);
    refs = rewritten.count;
    env.Err() << "Rewrote " << refs << " reference(s) in issue description.\n";
    // The update must succeed before the delete. If it fails, the description still points at the
    // old file, which is still there, so its links keep working.
    if (Error err = afterUpload(env, [&](const Context& c) {
          return client.PutJSON(c, issuePath(issue->ID), {{"description", rewritten.text}});
        })) {
      return Errorf("new file uploaded (attachment {}) but failed to update issue description: {}\n"
                    "Old attachment {} was NOT deleted. Retry description update then remove old "
                    "attachment manually.",
                    newID, err.Message(), oldID);
    }
    env.Err() << "Updated issue " << TerminalSafe(issue->Display) << " description.\n";
    // By now the description links to the new file, so a failure here leaves behind just an
    // unlinked old attachment.
    if (Error err = afterUpload(env, [&](const Context& c) { return client.DeleteJSON(c, attachmentPath(oldID)); })) {
      return Errorf("new file uploaded ({}) and description updated, but failed to remove old "
                    "attachment {}: {}\nAction required: manually remove attachment {} from issue {}.",
                    newID, oldID, err.Message(), oldID, issue->Display);
    }
  }
  // Both branches arrive here only after their delete succeeded. Progress goes to env.Err and the
  // result to env.Out, which keeps the JSON free of other text.
  env.Err() << "Removed old attachment " << TerminalSafe(oldID) << " from issue " << TerminalSafe(issue->Display) << ".\n";

  // Table must be asked for; any other value that gets this far prints JSON.
  if (outputIs(opts.Output, "table")) {
    std::vector<std::string> headers = {"ISSUE", "OLD ATTACHMENT", "NEW ATTACHMENT", "FILE"};
    std::vector<std::string> row = {issue->Display, oldID, newID, opts.File};
    if (referenced) {
      headers.push_back("DESC REWRITTEN");
      row.push_back("yes (" + std::to_string(refs) + " ref)");
    }
    PrintTable(env.Out(), headers, {row});
    return {};
  }
  OrderedJson result = {{"issue_id", issue->ID},         {"issue_key", issue->Display},
                        {"new_attachment", newID},       {"old_attachment", oldID},
                        {"file", opts.File},             {"desc_rewritten", referenced}};
  // Present only when the description was rewritten, so readers should look at desc_rewritten
  // first.
  if (referenced) result["refs_rewritten"] = refs;
  return PrintJSON(env.Out(), result);
}

std::unique_ptr<Command> newIssueAttachmentListCmd(cmdkit::RunFunc<IssueAttachmentListOptions> runF) {
  // The action's lambda shares ownership of the record, which keeps the address given to the flag
  // below valid for as long as the command holds the lambda.
  auto o = std::make_shared<IssueAttachmentListOptions>();
  auto c = leaf("list <issue-id>", "List attachments on an issue", 1, [o, runF](Command& c, const Args& args) {
    o->IssueRef = args[0];
    return runF ? runF(*o) : runIssueAttachmentList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssueAttachmentRemoveCmd(cmdkit::RunFunc<IssueAttachmentRemoveOptions> runF) {
  auto o = std::make_shared<IssueAttachmentRemoveOptions>();
  auto c = leaf("remove <issue-id> <attachment-id>...", "Remove one or more attachments from an issue", -1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  o->AttachmentIDs.assign(args.begin() + 1, args.end());
                  return runF ? runF(*o) : runIssueAttachmentRemove(commandEnv(c), *o);
                });
  // One issue and at least one attachment. The action relies on this when it reads args[0] and
  // starts the ids at begin() + 1.
  c->args = cmdkit::MinimumNArgs(2);
  return c;
}

std::unique_ptr<Command> newIssueAttachmentReplaceCmd(cmdkit::RunFunc<IssueAttachmentReplaceOptions> runF) {
  auto o = std::make_shared<IssueAttachmentReplaceOptions>();
  auto c = requiredLeaf(
      "replace <issue-id> <attachment-id> --file <new-file>",
      "Replace an attachment with a new file (upload new, rewrite desc if needed, delete old)", 2, {"file"},
      [o, runF](Command& c, const Args& args) {
        o->IssueRef = args[0];
        o->AttachmentID = args[1];
        // A supplied runF gets the filled options and bypasses interruptible. Otherwise
        // interruptible provides the env whose ctx the upload and later requests use.
        if (runF) return runF(*o);
        return interruptible(c, [&](const CommandEnv& env) { return runIssueAttachmentReplace(env, *o); });
      });
  c->longDesc = kReplaceLong;
  c->Flags().String(&o->File, "file", "", "Path to the new file (required)");
  // JSON is the default here, while list defaults to a table.
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<cmdkit::Command> newIssueAttachmentCmd() {
  auto group = std::make_unique<cmdkit::Command>("attachment", "Manage attachments on an issue");
  // Built without a runF, so these commands call the real run functions.
  group->AddCommand(newIssueAttachmentListCmd());
  group->AddCommand(newIssueAttachmentRemoveCmd());
  group->AddCommand(newIssueAttachmentReplaceCmd());
  return group;
}

}  // namespace tavix::cmd
