/*
 * Runs the commands that list, add, delete, resolve and unresolve comments on issues over the REST
 * API. List and add open a scope that also resolves the issue reference, while the others address
 * a comment directly by its id. Notices and cursors go to the error stream, which leaves the
 * output stream to the JSON or table result. Adding is the long path: text, link guard, uploads
 * and then the post, because the body must carry the ids that the uploads return.
 */
#include "cli/issue_comment.h"

#include <chrono>
#include <map>
#include <ostream>

#include "cli/id_resolver.h"
#include "cli/issue_read.h"
#include "cli/issue_write.h"
#include "cli/json_text.h"
#include "cli/local_path_links.h"
#include "cli/media_bridge.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr const char* kCommentHint =
    "Deliver the file itself with `tavix issue comment add <issue-id> --attachment <path>` "
    "(repeatable) and drop the link.";

// The cursor header under the current name, else under the former product's name.
std::string cursorHeader(const net::HttpHeaders& headers, std::string_view suffix) {
  std::string v = headers.Get("X-Tavix-" + std::string(suffix));
  return v.empty() ? headers.Get("X-Pellumo-" + std::string(suffix)) : v;
}

// Refuses flag combinations before the comment request is built. Tail may be 0, which asks for the
// thread root alone, while recent starts at 1. The order matters to the last check, which relies
// on the exclusions above it having passed.
Error checkListFlags(const IssueCommentListOptions& o) {
  if (o.Recent && *o.Recent < 1) return NewError("--recent must be a positive integer");
  if (o.Tail && *o.Tail < 0) {
    return NewError("--tail must be a non-negative integer (0 returns just the thread root)");
  }
  if (!o.Thread.empty() && o.Recent) return NewError("--thread and --recent are mutually exclusive");
  if (o.RootsOnly) {
    if (!o.Thread.empty()) return NewError("--roots-only and --thread are mutually exclusive");
    if (o.Recent) return NewError("--roots-only and --recent are mutually exclusive");
    if (o.Tail) return NewError("--roots-only and --tail are mutually exclusive");
    if (!o.Before.empty()) return NewError("--roots-only does not support --before / --before-id");
  }
  if (o.Tail && o.Thread.empty()) {
    return NewError("--tail requires --thread (it is a thread-scoped limit)");
  }
  if (o.Before.empty() != o.BeforeID.empty()) {
    return NewError(
        "--before and --before-id must be set together (composite cursor for stable pagination)");
  }
  // A cursor needs something to page through: threads with --recent, or replies with --thread and
  // --tail together. So --thread with a cursor but no --tail is refused, though --thread alone is
  // fine.
  if (!o.Before.empty() && !o.Recent && !(!o.Thread.empty() && o.Tail)) {
    return NewError(
        "--before / --before-id require --recent (thread cursor) or --thread + --tail (reply "
        "cursor)");
  }
  return {};
}

std::string commentPath(const std::string& commentID) {
  return "/api/comments/" + net::PathEscape(commentID);
}

}  // namespace

Error runIssueCommentList(const CommandEnv& env, const IssueCommentListOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const Context& ctx = scope->ctx();
  const resolvedID* issue = &scope->issue;
  if (Error err = checkListFlags(opts)) return err;

  std::map<std::string, std::string> query;
  if (!opts.Since.empty()) query["since"] = opts.Since;
  if (opts.RootsOnly) query["roots_only"] = "true";
  if (opts.Summary) query["summary"] = "true";
  // Folding is the default and is dropped when roots-only, since, tail or full is given. A plain
  // listing sends fold=true, --recent 5 sends both fold=true and recent=5, and --tail 0 sends
  // tail=0 without fold, because the test is whether tail is present, not its value.
  if (!(opts.RootsOnly || !opts.Since.empty() || opts.Tail || opts.Full)) query["fold"] = "true";
  if (!opts.Thread.empty()) query["thread"] = opts.Thread;
  if (opts.Tail) query["tail"] = std::to_string(*opts.Tail);
  if (opts.Recent) query["recent"] = std::to_string(*opts.Recent);
  if (!opts.Before.empty()) {
    query["before"] = opts.Before;
    query["before_id"] = opts.BeforeID;
  }
  std::string path = issuePath(issue->ID) + "/comments";
  if (!query.empty()) path += "?" + formQuery(query);
  Json comments;
  auto got = client.GetJSONWithHeaders(ctx, path, &comments);
  if (got.Err) return Wrap(got.Err, "list comments");

  // The hint is printed only when both halves of the cursor arrived, since checkListFlags refuses
  // one without the other. It is written before the output format is chosen, so JSON and table
  // users both get it.
  std::string before = cursorHeader(got.Headers, "Next-Before");
  if (!before.empty()) {
    std::string beforeID = cursorHeader(got.Headers, "Next-Before-Id");
    if (!beforeID.empty()) {
      bool replies = !opts.Thread.empty() && opts.Tail;
      env.Err() << (replies ? "Next reply cursor" : "Next thread cursor") << ": --before " << before
                << " --before-id " << beforeID << "\n";
    }
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), comments);

  // Author names are looked up only for the table; JSON output has already returned with the raw
  // ids.
  auto lookup = loadActorDisplayLookup(ctx, client);
  std::vector<std::vector<std::string>> rows;
  if (comments.is_array()) {
    for (const Json& c : comments) {
      if (!c.is_object()) continue;
      std::string parent = fieldText(c, "parent_id");
      // Content is cut to 80 runes, and the creation time to 16 bytes, which for an ISO timestamp
      // leaves the date, hour and minute.
      rows.push_back({fieldText(c, "id"), parent.empty() ? "—" : parent,
                      lookup.actor(fieldText(c, "author_type"), fieldText(c, "author_id")),
                      fieldText(c, "type"), truncateRunes(fieldText(c, "content"), 80),
                      countAttachments(c), firstBytes(fieldText(c, "created_at"), 16)});
    }
  }
  PrintTable(env.Out(), {"ID", "PARENT", "AUTHOR", "TYPE", "CONTENT", "ATTACHMENTS", "CREATED"},
             rows);
  return {};
}

Error runIssueCommentAdd(const CommandEnv& env, const IssueCommentAddOptions& opts) {
  auto content = resolveTextFlag(env, opts.Content, opts.AllowExternalFile);
  if (!content) return content.error();
  if (!content->set) return NewError("--content, --content-stdin, or --content-file is required");
  // The token check, media collection and link guard come before the scope is opened, so a refused
  // body ends the command before the issue is looked up or a file is uploaded.
  if (Error err = env.RequireAgentTaskToken()) return err;
  auto media = collectZiverERNestvaultMedia(env, content->text);
  if (!media) return media.error();
  // The guard sees the text with the collected media targets masked, because those links are
  // uploaded and rewritten below and must not be refused as local paths.
  if (Error err = guardLocalPathLinks(env.agentContext, env.workDir,
                                      maskZiverERNestvaultTargets(content->text, *media),
                                      "comment body", kCommentHint)) {
    return err;
  }

  // Uploads need a longer time budget than a plain comment: 120 seconds with linked media, 60 with
  // attachments only, and no raised floor otherwise. When both are present, the media value
  // applies.
  Duration floor = Duration::zero();
  if (!media->empty()) {
    floor = std::chrono::seconds(120);
  } else if (!opts.Attachments.empty()) {
    floor = std::chrono::seconds(60);
  }
  auto scope = openIssueScope(env, opts.IssueRef, floor);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const Context& ctx = scope->ctx();
  const resolvedID* issue = &scope->issue;
  // All attachments are collected before the first upload, so one that cannot be taken stops the
  // command while nothing has been sent.
  auto files = collectLocalAttachments(env, opts.Attachments, opts.AllowExternalFile);
  if (!files) return files.error();

  auto rewritten =
      uploadAndRewriteZiverERNestvaultMedia(env, ctx, client, issue->ID, content->text, *media);
  // The ids of the linked media come first and the --attachment files follow in the order given. A
  // failed upload returns before the comment is posted.
  if (!rewritten) return rewritten.error();
  std::vector<std::string> attachmentIDs = rewritten->attachmentIDs;
  for (const auto& f : *files) {
    // The file moves under its idle bound, not under the command's budget.
    auto id = UploadFile(client, env.ctx, f.data, f.path, issue->ID);
    if (!id) return Wrapf(id.error(), "upload attachment {}", f.path);
    env.Err() << "Uploaded " << f.path << "\n";
    attachmentIDs.push_back(*id);
  }

  Json body = {{"content", rewritten->body}};
  if (!opts.Parent.empty()) body["parent_id"] = opts.Parent;
  if (!attachmentIDs.empty()) body["attachment_ids"] = attachmentIDs;
  Json created;
  std::string path = issuePath(issue->ID) + "/comments";
  if (Error err = client.PostJSON(ctx, path, OrderedJson(body), &created)) {
    return Wrap(err, "add comment");
  }
  env.Err() << "Comment added to issue " << issue->Display << ".\n";
  // Here only "table" silences the result and any other format prints JSON, whereas the list
  // command prints a table for anything but "json".
  if (outputIs(opts.Output, "table")) return {};
  return PrintJSON(env.Out(), created);
}

Error runIssueCommentDelete(const CommandEnv& env, const IssueCommentTargetOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // The id goes out as typed, escaped but not matched against short prefixes, so callers must pass
  // the form the server accepts.
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), commentPath(opts.CommentID))) {
    return Wrap(err, "delete comment");
  }
  env.Err() << "Comment " << opts.CommentID << " deleted.\n";
  return {};
}

Error runIssueCommentResolution(const CommandEnv& env, const IssueCommentTargetOptions& opts,
                                bool resolve) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  std::string path = commentPath(opts.CommentID) + "/resolve";
  Json answer;
  // Both directions share one path: POST with a null body resolves the comment and DELETE takes
  // the resolution back.
  Error err = resolve ? scope->client().PostJSON(scope->ctx(), path, nullptr, &answer)
                      : scope->client().DeleteJSONResponse(scope->ctx(), path, &answer);
  if (err) return Wrap(err, resolve ? "resolve comment" : "unresolve comment");
  env.Err() << "Comment " << opts.CommentID << (resolve ? " resolved.\n" : " unresolved.\n");
  if (outputIs(opts.Output, "table")) return {};
  return PrintJSON(env.Out(), answer);
}

Error runIssueCommentResolve(const CommandEnv& env, const IssueCommentTargetOptions& opts) {
  return runIssueCommentResolution(env, opts, true);
}

Error runIssueCommentUnresolve(const CommandEnv& env, const IssueCommentTargetOptions& opts) {
  return runIssueCommentResolution(env, opts, false);
}

}  // namespace tavix::cli
