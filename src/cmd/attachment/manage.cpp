/*
 * Runs the two attachment verbs and finds or rewrites attachment links in markdown text. Upload
 * settles the chat task, sends the file and prints a snippet for it. Download checks the output
 * directory first, then asks the server for the attachment's record, streams the file from the URL
 * in it and commits it under a cleaned name. Both put their note on Err and the JSON result on
 * Out, so Out can be parsed. The link functions share one scanner, so checking and rewriting agree
 * on what a link is.
 */
#include "cmd/attachment/manage.h"

#include <chrono>
#include <filesystem>
#include <ostream>

#include "base/fs.h"
#include "base/strings.h"
#include "base/quote.h"
#include "cli/command_env.h"
#include "cli/local_attachments.h"
#include "cli/json_text.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "cmd/attachment/download.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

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
  // The closing part is compared as a whole, so a longer URL that merely starts with this one does
  // not match. For url "u" in "see ![a](u) x", the "[" is at 5 and the "]" at 7; the match gets
  // prefix "!", label "a", begin 4 and end 11.
  const std::string tail = "](" + std::string(url) + ")";
  std::size_t from = 0;
  for (std::size_t open = desc.find('[', from); open != std::string_view::npos;
       open = desc.find('[', from)) {
    std::size_t close = desc.find(']', open + 1);
    // With no "]" after this "[", no later "[" can have one either.
    if (close == std::string_view::npos) break;
    if (desc.substr(close, tail.size()) != tail) {
      from = open + 1;
      continue;
    }
    linkMatch m;
    m.begin = open;
    // Measuring from `from` keeps the prefix out of text already taken by the previous link, and
    // keeps open - 5 from wrapping near the start of the text.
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

}  // namespace

std::string attachmentPath(std::string_view id) { return "/api/attachments/" + net::PathEscape(id); }

std::string escapeMarkdownLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    // The backslash is escaped too, so one already in the name is not read as escaping what
    // follows. "a(1).png" becomes "a\(1\).png".
    if (c == '\\' || c == '[' || c == ']' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

bool attachmentURLReferencedInDesc(std::string_view desc, std::string_view oldURL) {
  // Every link contains the URL, so a text without it needs no scan. The URL standing alone as
  // plain text passes this test but is no link, which the scan then settles.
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
    // copied marks the end of the last link handled, so the text between links passes through
    // untouched and a description without links comes back whole with count 0.
    out.text.append(desc.substr(copied, m.begin - copied));
    std::string label = m.label;
    // Only a label that is the old name follows the rename; one written by hand stays. With
    // old.png renamed to new(2).png, "![old.png](u1)" becomes "![new\(2\).png](u2)", while "![my
    // plan](u1)" only gets the new URL.
    if (renamed && (label == oldName || label == escapedOld)) label = escapeMarkdownLabel(newName);
    out.text += m.prefix + "[" + label + "](" + std::string(newURL) + ")";
    copied = m.end;
    ++out.count;
  }
  out.text.append(desc.substr(copied));
  return out;
}

Error runAttachmentUpload(const CommandEnv& env, const AttachmentUploadOptions& opts) {
  auto client = env.Client();
  if (!client) return client.error();
  // The client comes first because it supplies the task when --task is empty.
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
  // The content type in the server's answer decides the form, not the file's extension:
  // "image/png" gives an inline image, anything outside "image/" a file card.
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
  // Made before any request, so a directory that cannot be written costs no download. Every return
  // from here on without a successful Commit removes the temporary file through its destructor.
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
    // This context covers the record's request alone and is cancelled before the error is looked
    // at, so both outcomes release it. The file itself is fetched under env.ctx.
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
  // The id goes through the same cleaning, since it is typed text and may hold slashes or leading
  // dots. A server name of "..." cleans to nothing, so id abc123 saves as "abc123".
  if (name.empty()) name = downloadFileName(opts.AttachmentID);
  if (name.empty()) name = "attachment";
  std::string path = JoinPath(dir, name);
  std::string shown = path;
  // Only the text shown to the user is made absolute; file operations keep using path. If the
  // conversion fails, the relative form is shown.
  if (!HasPrefix(shown, "/")) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) shown = abs.string();
  }
  auto refusal = [&] {
    return Errorf("{} already exists; not replaced (pass --clobber to replace it)", Quote(shown));
  };
  // This early look saves fetching a file that would be refused. Commit checks again for one that
  // appeared meanwhile, and its ErrExist gives the same refusal.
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

std::unique_ptr<Command> newAttachmentDownloadCmd(cmdkit::RunFunc<AttachmentDownloadOptions> runF) {
  // The flags write through pointers into these options after this function has returned, so the
  // run callback shares ownership and keeps them alive with the command.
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
  // Left empty, the value makes runAttachmentUpload fall back to the client's task.
  c->Flags().String(&o->Task, "task", "", "Chat task id to attach to (defaults to TAVIX_TASK_ID)");
  return c;
}

}  // namespace tavix::cmd
