#include "cmd/attachment/manage.h"

#include <chrono>
#include <filesystem>
#include <ostream>

#include "base/fs.h"
#include "base/strings.h"
#include "base/quote.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"
#include "cli/local_attachments.h"
#include "cli/json_text.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "cmd/attachment/download.h"
#include "cmd/deadline_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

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


constexpr Duration kListBudget = std::chrono::seconds(15);
constexpr Duration kRemoveBudget = std::chrono::seconds(30);
constexpr Duration kReplaceBudget = std::chrono::seconds(90);

std::string attachmentPath(std::string_view id) { return "/api/attachments/" + net::PathEscape(id); }

// One link, image or file card "[label](url)" found in a description.
struct linkMatch {
  std::size_t begin = 0;  // of the prefix ("!file", "!" or the "[")
  std::size_t end = 0;    // after the ")"
  std::string prefix;
  std::string label;
};

// The links to `url`, left to right and without overlap. A label runs from a "[" to
// the first "]" after it, so it never holds one (it may hold line breaks).
std::vector<linkMatch> findAttachmentLinks(std::string_view desc, std::string_view url) {
  std::vector<linkMatch> found;
  if (url.empty()) return found;
  const std::string tail = "](" + std::string(url) + ")";
  std::size_t from = 0;
  for (std::size_t open = desc.find('[', from); open != std::string_view::npos;
       open = desc.find('[', from)) {
    std::size_t close = desc.find(']', open + 1);
    if (close == std::string_view::npos) break;
    if (desc.substr(close, tail.size()) != tail) {
      from = open + 1;
      continue;
    }
    linkMatch m;
    m.begin = open;
    if (open >= from + 5 && desc.substr(open - 5, 5) == "!file") {
      m.prefix = "!file";
    } else if (open >= from + 1 && desc[open - 1] == '!') {
      m.prefix = "!";
    }
    m.begin -= m.prefix.size();
    m.label = std::string(desc.substr(open + 1, close - open - 1));
    m.end = close + tail.size();
    from = m.end;
    found.push_back(std::move(m));
  }
  return found;
}

// The display key of the issue an attachment belongs to, or its id when the issue
// cannot be read.
std::string ownerIssueKey(const APIClient& client, const Context& ctx, const std::string& owner) {
  Json ownerIssue;
  if (!client.GetJSON(ctx, issuePath(owner), &ownerIssue)) {
    if (std::string key = issueDisplayKey(ownerIssue); !key.empty()) return key;
  }
  return owner;
}

// Why an attachment that is not on the issue's list is left alone.
Error notOnIssueError(const DeadlineScope& scope, const std::string& id, const resolvedID& issue) {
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
  auto [ctx, cancel] = APIContext(env.ctx, env.env);
  Error err = send(ctx);
  cancel();
  return err;
}

// The issue named by the command and its attachment list, under one budget.
struct issueAttachments {
  DeadlineScope scope;
  resolvedID issue;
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

std::string escapeMarkdownLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '\\' || c == '[' || c == ']' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

bool attachmentURLReferencedInDesc(std::string_view desc, std::string_view oldURL) {
  if (oldURL.empty() || desc.find(oldURL) == std::string_view::npos) return false;
  return !findAttachmentLinks(desc, oldURL).empty();
}

rewrittenDesc rewriteAttachmentURLInDesc(std::string_view desc, std::string_view oldURL,
                                         std::string_view oldName, std::string_view newURL,
                                         std::string_view newName) {
  rewrittenDesc out;
  bool renamed = !oldName.empty() && !newName.empty() && oldName != newName;
  std::string escapedOld = escapeMarkdownLabel(oldName);
  std::size_t copied = 0;
  for (const linkMatch& m : findAttachmentLinks(desc, oldURL)) {
    out.text.append(desc.substr(copied, m.begin - copied));
    std::string label = m.label;
    if (renamed && (label == oldName || label == escapedOld)) label = escapeMarkdownLabel(newName);
    out.text += m.prefix + "[" + label + "](" + std::string(newURL) + ")";
    copied = m.end;
    ++out.count;
  }
  out.text.append(desc.substr(copied));
  return out;
}

Error runIssueAttachmentList(const CommandEnv& env, const IssueAttachmentListOptions& opts) {
  auto found = openIssueAttachments(env, opts.IssueRef, kListBudget);
  if (!found) return found.error();
  const Json& list = found->list;
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), list);
  std::vector<std::vector<std::string>> rows;
  if (list.is_array()) {
    for (const Json& a : list) {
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
  const DeadlineScope* scope = &found->scope;
  const resolvedID* issue = &found->issue;
  const Json& list = found->list;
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
    Error err = onIssue(id) ? scope->client().DeleteJSON(scope->ctx(), attachmentPath(id))
                            : notOnIssueError(*scope, id, *issue);
    if (err) {
      if (several) env.Err() << "error: remove attachment " << TerminalSafe(id) << ": " << TerminalSafe(err.Message()) << "\n";
      if (!first) first = err;
      ++failed;
      continue;
    }
    env.Err() << "Removed attachment " << TerminalSafe(id) << " from issue " << TerminalSafe(issue->Display) << ".\n";
  }
  if (!several || !first) return first;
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
  if (isHTTPURL(opts.File)) return NewError("--file must be a local file path, not a URL");
  auto data = UploadSource::File(pathInWorkDir(env, opts.File), opts.File);
  if (!data) return Wrapf(data.error(), "read file {}", opts.File);

  Json old;
  if (Error err = client.GetJSON(ctx, attachmentPath(oldID), &old)) {
    return Wrap(err, "fetch old attachment metadata");
  }
  std::string oldURL = fieldText(old, "url");
  std::string oldName = fieldText(old, "filename");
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
  if (auto cut = newName.find_last_of("/\\"); cut != std::string::npos) newName = newName.substr(cut + 1);

  const bool referenced = attachmentURLReferencedInDesc(desc, oldURL);
  std::string newID;
  int refs = 0;
  if (!referenced) {
    auto id = UploadFile(client, env.ctx, *data, newName, issue->ID);
    if (!id) return Wrap(id.error(), "upload new file");
    newID = *id;
    env.Err() << "Uploaded " << opts.File << " (new attachment ID: " << TerminalSafe(newID) << ")\n";
    if (Error err = afterUpload(env, [&](const Context& c) { return client.DeleteJSON(c, attachmentPath(oldID)); })) {
      return Errorf("new file uploaded (attachment {}) but failed to remove old attachment {}: {}\n"
                    "Action required: manually remove attachment {} or it will remain on issue {}.",
                    newID, oldID, err.Message(), oldID, issue->Display);
    }
  } else {
    auto uploaded = UploadFileToIssue(client, env.ctx, *data, newName, issue->ID);
    if (!uploaded) return Wrap(uploaded.error(), "upload new file");
    newID = uploaded->ID;
    env.Err() << "Uploaded " << opts.File << " (new attachment ID: " << TerminalSafe(newID) << ")\n";
    rewrittenDesc rewritten = rewriteAttachmentURLInDesc(desc, oldURL, oldName, uploaded->URL, newName);
    refs = rewritten.count;
    env.Err() << "Rewrote " << refs << " reference(s) in issue description.\n";
    if (Error err = afterUpload(env, [&](const Context& c) {
          return client.PutJSON(c, issuePath(issue->ID), {{"description", rewritten.text}});
        })) {
      return Errorf("new file uploaded (attachment {}) but failed to update issue description: {}\n"
                    "Old attachment {} was NOT deleted. Retry description update then remove old "
                    "attachment manually.",
                    newID, err.Message(), oldID);
    }
    env.Err() << "Updated issue " << TerminalSafe(issue->Display) << " description.\n";
    if (Error err = afterUpload(env, [&](const Context& c) { return client.DeleteJSON(c, attachmentPath(oldID)); })) {
      return Errorf("new file uploaded ({}) and description updated, but failed to remove old "
                    "attachment {}: {}\nAction required: manually remove attachment {} from issue {}.",
                    newID, oldID, err.Message(), oldID, issue->Display);
    }
  }
  env.Err() << "Removed old attachment " << TerminalSafe(oldID) << " from issue " << TerminalSafe(issue->Display) << ".\n";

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
  if (referenced) result["refs_rewritten"] = refs;
  return PrintJSON(env.Out(), result);
}

Error runAttachmentUpload(const CommandEnv& env, const AttachmentUploadOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  std::string task = !opts.Task.empty() ? opts.Task : (*client)->TaskID;
  if (task.empty()) {
    return NewError("no chat task in context: run inside a chat task (TAVIX_TASK_ID set) or pass "
                    "--task <id>");
  }
  if (isHTTPURL(opts.Path)) return Errorf("upload accepts a local file path, not a URL: {}", opts.Path);
  auto data = UploadSource::File(pathInWorkDir(env, opts.Path), opts.Path);
  if (!data) return Wrapf(data.error(), "read file {}", opts.Path);
  std::string base = PathBase(opts.Path);
  // The file moves under the idle bound alone, however long it takes.
  auto att = UploadChatAttachment(**client, env.ctx, *data, base, task);
  if (!att) return Wrap(att.error(), "upload attachment");
  std::string label = escapeMarkdownLabel(base);
  std::string snippet = (HasPrefix(att->ContentType, "image/") ? "![" : "!file[") + label + "](" +
                        att->MarkdownURL + ")";
  env.Err() << "Uploaded: " << base << "\n";
  return PrintJSON(env.Out(), OrderedJson{{"filename", base},
                                          {"id", att->ID},
                                          {"markdown", snippet},
                                          {"markdown_url", att->MarkdownURL}});
}

Error runAttachmentDownload(const CommandEnv& env, const AttachmentDownloadOptions& opts) {
  // The directory is not created; one that is missing or cannot be written is said
  // before anything is fetched.
  const std::string dir = pathInWorkDir(env, opts.OutputDir);
  auto isDir = IsDir(dir);
  if (!isDir && Is(isDir.error(), ErrNotExist)) {
    return Errorf("output directory {} does not exist (it is not created; create it first)", Quote(opts.OutputDir));
  }
  if (!isDir) return Wrap(isDir.error(), "output directory");
  if (!*isDir) return Errorf("output directory {} is not a directory", Quote(opts.OutputDir));
  auto partial = PartialFile::Create(dir);
  if (!partial) {
    // The partial file's own name means nothing to the user: the directory is what to fix.
    Error cause = partial.error();
    if (auto* p = As<PathError>(cause)) cause = p->Unwrap();
    return WithCause("output directory " + Quote(opts.OutputDir) + " cannot be written: " + cause.Message(), cause);
  }
  auto client = env.Client();
  if (!client) return client.error();
  Json record;
  {
    auto [ctx, cancel] = APIContext(env.ctx, env.env);
    Error err = (*client)->GetJSON(ctx, attachmentPath(opts.AttachmentID), &record);
    cancel();
    if (err) return Wrap(err, "get attachment");
  }
  std::string url = fieldText(record, "download_url");
  if (url.empty()) return NewError("attachment has no download URL");
  // The server's file name is outside text, chosen by whoever attached the file: it
  // names one file in the chosen directory, never a hidden one, and never one that is
  // already there unless --clobber says so.
  std::string name = downloadFileName(fieldText(record, "filename"));
  if (name.empty()) name = downloadFileName(opts.AttachmentID);
  if (name.empty()) name = "attachment";
  std::string path = JoinPath(dir, name);
  std::string shown = path;
  if (!HasPrefix(shown, "/")) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) shown = abs.string();
  }
  auto refusal = [&] {
    return Errorf("{} already exists; not replaced (pass --clobber to replace it)", Quote(shown));
  };
  if (!opts.Clobber && PathExists(path)) return refusal();
  // Written beside the target as it arrives and renamed to it at the end, so a
  // failure never leaves a partial file behind (nor touches one that was there).
  auto size = downloadToFile(**client, env.ctx, url, opts.MaxBytes, *partial, name);
  if (!size) return Wrap(size.error(), "download file");
  if (Error err = partial->Commit(path, 0644, opts.Clobber)) {
    if (!opts.Clobber && Is(err, ErrExist)) return refusal();
    return Wrap(err, "write file");
  }
  env.Err() << "Downloaded: " << TerminalSafe(shown) << "\n";
  return PrintJSON(env.Out(), OrderedJson{{"filename", name},
                                          {"id", opts.AttachmentID},
                                          {"path", shown},
                                          {"size", *size}});
}

std::unique_ptr<Command> newIssueAttachmentListCmd(cmdkit::RunFunc<IssueAttachmentListOptions> runF) {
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
        if (runF) return runF(*o);
        return interruptible(c, [&](const CommandEnv& env) { return runIssueAttachmentReplace(env, *o); });
      });
  c->longDesc = kReplaceLong;
  c->Flags().String(&o->File, "file", "", "Path to the new file (required)");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newAttachmentDownloadCmd(cmdkit::RunFunc<AttachmentDownloadOptions> runF) {
  auto o = std::make_shared<AttachmentDownloadOptions>();
  auto c = leaf("download <attachment-id>", "Download an attachment to a local file", 1,
                [o, runF](Command& c, const Args& args) {
                  o->AttachmentID = args[0];
                  if (runF) return runF(*o);
                  return interruptible(c, [&](const CommandEnv& env) { return runAttachmentDownload(env, *o); });
                });
  c->longDesc = "Download an attachment by its ID to a local file.";
  c->example =
      "  # Download an image attachment to the current directory\n"
      "  $ tavix attachment download abc123\n\n"
      "  # Download to a specific directory\n"
      "  $ tavix attachment download abc123 -o /tmp/images";
  c->Flags().String(&o->OutputDir, "output-dir", ".", "Directory to save the downloaded file", "o");
  c->Flags().Bool(&o->Clobber, "clobber", false, "Replace a file of the same name in the output directory");
  return c;
}

std::unique_ptr<Command> newAttachmentUploadCmd(cmdkit::RunFunc<AttachmentUploadOptions> runF) {
  auto o = std::make_shared<AttachmentUploadOptions>();
  auto c = leaf("upload <path>", "Upload a file to attach to your chat reply", 1,
                [o, runF](Command& c, const Args& args) {
                  o->Path = args[0];
                  if (runF) return runF(*o);
                  return interruptible(c, [&](const CommandEnv& env) { return runAttachmentUpload(env, *o); });
                });
  c->longDesc = kUploadLong;
  c->example =
      "  # Attach an image to the current chat reply\n"
      "  $ tavix attachment upload ./chart.png";
  c->Flags().String(&o->Task, "task", "", "Chat task id to attach to (defaults to TAVIX_TASK_ID)");
  return c;
}

}  // namespace tavix::cmd
