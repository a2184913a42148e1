/*
 * Runs the verbs that list, add, delete, resolve and unresolve comments, and builds the commands
 * that bind flags to their option records. A command's callback stores the positional argument in
 * the record its flags also write to, then calls the injected run if there is one and the real run
 * otherwise. Listing turns validated flags into a query and prints one page, with the cursor for
 * the next page kept apart from it. Adding does its checks and file reads first, then uploads, and
 * posts last because the post carries the uploaded ids. Results go to the output stream and
 * notices to the error stream, so JSON output stays parseable.
 */
#include "cmd/issue/comment.h"

#include <chrono>
#include <map>
#include <ostream>

#include "cli/id_resolver.h"
#include "cmd/issue/read.h"
#include "cmd/issue/write.h"
#include "cli/json_text.h"
#include "cli/local_path_links.h"
#include "cli/media_bridge.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "net/url.h"

#include "cmd/issue/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Handed to the local-link guard as its advice. It names the flag whose files runIssueCommentAdd
// uploads, so a renamed flag has to be changed here too.
constexpr const char* kCommentHint =
    "Deliver the file itself with `tavix issue comment add <issue-id> --attachment <path>` "
    "(repeatable) and drop the link.";

// The cursor header under the current name, else under the former product's name.
std::string cursorHeader(const net::HttpHeaders& headers, std::string_view suffix) {
  std::string v = headers.Get("X-Tavix-" + std::string(suffix));
  // An empty value counts as absent, so a blank header under the first prefix also falls through
  // to the second. An empty result tells runIssueCommentList that there is no cursor to print.
  return v.empty() ? headers.Get("X-Pellumo-" + std::string(suffix)) : v;
}

// Returns the first rule broken, so the order of the tests decides which message appears when
// several are. The two counts are optionals and are tested for presence: `--tail 0` counts as
// given here, while `--recent 0` is refused for its value.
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
    // Only --before is tested; a lone --before-id with --roots-only is caught by the pairing rule
    // below.
    if (!o.Before.empty()) return NewError("--roots-only does not support --before / --before-id");
  }
  // Together with the --thread/--recent exclusion this also keeps --tail and --recent apart:
  // --tail needs --thread, and --thread refuses --recent.
  if (o.Tail && o.Thread.empty()) {
    return NewError("--tail requires --thread (it is a thread-scoped limit)");
  }
  // Comparing the two emptiness tests is an exclusive or: it fires when exactly one half of the
  // cursor was given.
  if (o.Before.empty() != o.BeforeID.empty()) {
    return NewError(
        "--before and --before-id must be set together (composite cursor for stable pagination)");
  }
  // Both halves are now set or both empty, so testing one is enough. `--thread T --before X
  // --before-id Y` is refused, since a whole thread is not paged; adding `--tail 20` makes it a
  // valid reply cursor.
  if (!o.Before.empty() && !o.Recent && !(!o.Thread.empty() && o.Tail)) {
    return NewError(
        "--before / --before-id require --recent (thread cursor) or --thread + --tail (reply "
        "cursor)");
  }
  return {};
}

// No lookup comes first: delete and resolve send the id as the user typed it, escaped to remain a
// single path segment.
std::string commentPath(const std::string& commentID) {
  return "/api/comments/" + net::PathEscape(commentID);
}

}  // namespace

// One GET fetches the page; both output forms print from that answer. The flags are checked after
// the scope opens, so an issue that cannot be resolved is reported ahead of a bad flag
// combination.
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
  // Folding is requested only for reads that return complete threads. `--thread T` sends
  // fold=true, but `--thread T --tail 5` does not, nor does `--tail 0`, because presence is what
  // counts. --full works by leaving the parameter out, not by sending a false value.
  if (!(opts.RootsOnly || !opts.Since.empty() || opts.Tail || opts.Full)) query["fold"] = "true";
  if (!opts.Thread.empty()) query["thread"] = opts.Thread;
  if (opts.Tail) query["tail"] = std::to_string(*opts.Tail);
  if (opts.Recent) query["recent"] = std::to_string(*opts.Recent);
  // checkListFlags has made sure that the cursor's two halves come together, so before_id is never
  // sent empty here.
  if (!opts.Before.empty()) {
    query["before"] = opts.Before;
    query["before_id"] = opts.BeforeID;
  }
  std::string path = issuePath(issue->ID) + "/comments";
  if (!query.empty()) path += "?" + formQuery(query);
  Json comments;
  auto got = client.GetJSONWithHeaders(ctx, path, &comments);
  if (got.Err) return Wrap(got.Err, "list comments");

  std::string before = cursorHeader(got.Headers, "Next-Before");
  if (!before.empty()) {
    std::string beforeID = cursorHeader(got.Headers, "Next-Before-Id");
    // A cursor is shown only when both halves arrived, because checkListFlags would refuse the
    // next call with just one of them.
    if (!beforeID.empty()) {
      // The same pairing checkListFlags demands for a reply cursor: with --thread and --tail the
      // page moves through replies, otherwise through threads.
      bool replies = !opts.Thread.empty() && opts.Tail;
      env.Err() << (replies ? "Next reply cursor" : "Next thread cursor") << ": --before " << before
                << " --before-id " << beforeID << "\n";
    }
  }
  // JSON output is the server's answer unchanged, including fields that the table leaves out.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), comments);

  // Author names are needed only by the table, so this lookup waits until JSON output has
  // returned.
  auto lookup = loadActorDisplayLookup(ctx, client);
  std::vector<std::vector<std::string>> rows;
  // An answer that is not an array leaves no rows, and the table is then just its header. Entries
  // that are not objects are skipped.
  if (comments.is_array()) {
    for (const Json& c : comments) {
      if (!c.is_object()) continue;
      std::string parent = fieldText(c, "parent_id");
      // An empty parent marks a top-level comment and shows as a dash. Content is clipped to 80
      // runes, and an RFC 3339 time cut to 16 bytes ends after its minutes.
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

// The body is resolved and checked before the issue is, so a refused body costs no issue
// resolution. The --attachment files are all collected before the first upload, so one that cannot
// be read stops the command with nothing sent. Then come the media linked in the body, the
// attachments, and the post.
Error runIssueCommentAdd(const CommandEnv& env, const IssueCommentAddOptions& opts) {
  auto content = resolveTextFlag(env, opts.Content, opts.AllowExternalFile);
  if (!content) return content.error();
  // Success with `set` false means that none of the three sources was given, which is an error
  // here and not an empty comment.
  if (!content->set) return NewError("--content, --content-stdin, or --content-file is required");
  if (Error err = env.RequireAgentTaskToken()) return err;
  // The media must be collected before the guard runs. Their links are masked from it, because
  // they will be uploaded and rewritten below; a local link that is not among them still reaches
  // the guard and can stop the comment.
  auto media = collectZiverERNestvaultMedia(env, content->text);
  if (!media) return media.error();
  if (Error err = guardLocalPathLinks(env.agentContext, env.workDir,
                                      maskZiverERNestvaultTargets(content->text, *media),
                                      "comment body", kCommentHint)) {
    return err;
  }

  // The scope's budget covers the issue's resolution only: the files move under their
  // idle bound, and the comment's request gets a budget of its own when it is sent.
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const resolvedID* issue = &scope->issue;
  auto files = collectLocalAttachments(env, opts.Attachments, opts.AllowExternalFile);
  if (!files) return files.error();

  // Yields the body with its links rewritten and the ids of the files sent. The post has to use
  // this body, since content->text still holds the local links.
  auto rewritten =
      uploadAndRewriteZiverERNestvaultMedia(env, env.ctx, client, issue->ID, content->text, *media);
  if (!rewritten) return rewritten.error();
  std::vector<std::string> attachmentIDs = rewritten->attachmentIDs;
  // The ids keep a fixed order: media from the body first, then the --attachment files as
  // collected.
  for (const auto& f : *files) {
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
  auto [postCtx, cancelPost] = APIContext(env.ctx, env.env);
  Error err = client.PostJSON(postCtx, path, OrderedJson(body), &created);
  // Called before the error is looked at, so the context is released on success and on failure
  // alike.
  cancelPost();
  // The uploads have already happened by now, so the error is built with their ids at hand.
  if (err) return notPostedAfterUpload(env.env, Wrap(err, "add comment"), "comment", attachmentIDs);
  env.Err() << "Comment added to issue " << TerminalSafe(issue->Display) << ".\n";
  // With the table form the notice above is the whole result, and the output stream stays empty.
  if (outputIs(opts.Output, "table")) return {};
  return PrintJSON(env.Out(), created);
}

// Opens a plain request scope, not an issue scope: the comment id alone addresses the target, and
// there is no issue to resolve.
Error runIssueCommentDelete(const CommandEnv& env, const IssueCommentTargetOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), commentPath(opts.CommentID))) {
    return Wrap(err, "delete comment");
  }
  env.Err() << "Comment " << opts.CommentID << " deleted.\n";
  return {};
}

// Both directions use the same /resolve path: POST sets the resolution and DELETE takes it away.
// Each fills `answer`, so the reporting below serves both, and only the wording depends on
// `resolve`.
Error runIssueCommentResolution(const CommandEnv& env, const IssueCommentTargetOptions& opts,
                                bool resolve) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  std::string path = commentPath(opts.CommentID) + "/resolve";
  Json answer;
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

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newIssueCommentListCmd(cmdkit::RunFunc<IssueCommentListOptions> runF) {
  // The flags keep pointers into this record and the callback shares its ownership, so the values
  // are still there when the command runs after this function has returned. The other builders
  // rely on the same arrangement.
  auto o = std::make_shared<IssueCommentListOptions>();
  auto list = leaf("list <issue-id>", "List comments on an issue", 1,
                   [o, runF](Command& c, const Args& args) {
                     o->IssueRef = args[0];
                     return runF ? runF(*o) : runIssueCommentList(commandEnv(c), *o);
                   });
  auto& lf = list->Flags();
  lf.OutputForm(&o->Output, "table", kOutputHelp);
  lf.String(&o->Since, "since", "", "Only return comments created after this timestamp (RFC3339)");
  lf.String(&o->Thread, "thread", "",
            "Comment UUID — return the thread containing this comment (root + every descendant). "
            "May be a root or a reply id.");
  // The 0 is only the flag's nominal default. The optional stays empty until the flag is given,
  // which lets checkListFlags and the query tell `--tail 0` from no --tail.
  lf.Int(&o->Tail, "tail", 0,
         "Only valid with --thread. Cap reply count to the N most recent replies; the thread root "
         "is always included (even with --tail 0). Use --before/--before-id to scroll to older "
         "replies.");
  lf.Int(&o->Recent, "recent", 0,
         "Return the N most recently active threads (root + descendants per thread). Use "
         "--before/--before-id from the previous response to scroll to older threads.");
  lf.Bool(&o->RootsOnly, "roots-only", false,
          "Only return top-level comments (parent_id is null). Each root also carries reply_count "
          "+ last_activity_at so you can triage which thread to open.");
  lf.Bool(&o->Summary, "summary", false,
          "Clip each comment's content to a short preview (sets content_truncated) so you can scan "
          "a list without pulling full bodies. Composes with any mode.");
  lf.Bool(&o->Full, "full", false,
          "Escape hatch: return every comment in resolved threads verbatim. By default the "
          "complete-thread reads (default list, --recent, --thread without --tail) are folded — a "
          "resolved thread collapses to its root + conclusion, with the dropped count reported on "
          "the root — so you do not pay tokens for settled discussion. Pass --full when you need "
          "the folded discussion. No effect on --since/--tail/--roots-only reads, which are never "
          "folded.");
  lf.String(&o->Before, "before", "",
            "Cursor (RFC3339Nano timestamp). With --recent: thread cursor (last_activity_at). With "
            "--thread + --tail: reply cursor (reply created_at). Read from the X-Tavix-Next-Before "
            "response header; must be paired with --before-id.");
  lf.String(&o->BeforeID, "before-id", "",
            "Cursor UUID. With --recent: thread root UUID. With --thread + --tail: oldest reply "
            "UUID. Read from the X-Tavix-Next-Before-Id response header; must be paired with "
            "--before.");
  return list;
}

std::unique_ptr<Command> newIssueCommentAddCmd(cmdkit::RunFunc<IssueCommentAddOptions> runF) {
  auto o = std::make_shared<IssueCommentAddOptions>();
  auto add = leaf("add <issue-id>", "Add a comment to an issue", 1,
                  [o, runF](Command& c, const Args& args) {
                    o->IssueRef = args[0];
                    if (runF) return runF(*o);
                    // The interruptible run is asked for only when there are --attachment files.
                    // Media linked in the body do not count towards this condition.
                    return interruptibleIf(!o->Attachments.empty(), c,
                           [&](const cli::CommandEnv& env) { return runIssueCommentAdd(env, *o); });
                  });
  auto& af = add->Flags();
  // This flag and the next two fill one TextSource, and resolveTextFlag later settles which source
  // supplies the body.
  af.String(&o->Content.inlineText, "content", "",
            "Comment content (decodes \\n, \\r, \\t, \\\\; pipe via --content-stdin for multi-line "
            "bodies or to preserve literal backslashes)");
  af.Bool(&o->Content.fromStdin, "content-stdin", false,
          "Read comment content from stdin (preserves multi-line content verbatim)");
  af.String(&o->Content.file, "content-file", "",
            "Read comment content from a UTF-8 file (preserves multi-line content verbatim; use "
            "this on Windows when stdin piping mangles non-ASCII bytes). The path must be inside "
            "the current working directory unless --allow-external-file is set.");
  af.Bool(&o->AllowExternalFile, "allow-external-file", false,
          "Allow --content-file / --attachment to read a path outside the current working "
          "directory. Off by default so a stale file from another run/environment can't be picked "
          "up (PEL-4252).");
  af.String(&o->Parent, "parent", "",
            "Parent comment ID to reply under. A comment-triggered agent task must reply under its "
            "trigger comment; omitting --parent to post a top-level comment is rejected");
  af.StringSlice(&o->Attachments, "attachment", {},
                 "File path(s) to attach (can be specified multiple times)");
  af.OutputForm(&o->Output, "json", kOutputHelp);
  return add;
}

std::unique_ptr<Command> newIssueCommentDeleteCmd(cmdkit::RunFunc<IssueCommentTargetOptions> runF) {
  auto o = std::make_shared<IssueCommentTargetOptions>();
  // The record is shared with resolve and unresolve and starts as json. Delete registers no
  // --output flag and its run prints only a notice, so the form is cleared.
  o->Output = "";
  return leaf("delete <comment-id>", "Delete a comment", 1, [o, runF](Command& c, const Args& args) {
    o->CommentID = args[0];
    return runF ? runF(*o) : runIssueCommentDelete(commandEnv(c), *o);
  });
}

// One builder makes both verbs. The leaf is created without a run, and the callback assigned below
// carries `resolve` to choose between the two runs.
std::unique_ptr<Command> newIssueCommentResolveCmd(bool resolve,
                                                   cmdkit::RunFunc<IssueCommentTargetOptions> runF) {
  auto o = std::make_shared<IssueCommentTargetOptions>();
  auto c = resolve ? leaf("resolve <comment-id>", "Resolve a comment thread", 1, nullptr)
                   : leaf("unresolve <comment-id>", "Unresolve a comment thread", 1, nullptr);
  // The parameter hides the outer `c`, which is not captured; the callback works on the command it
  // is given and holds no pointer back to its owner.
  c->run = [o, runF, resolve](Command& c, const Args& args) {
    o->CommentID = args[0];
    if (runF) return runF(*o);
    return resolve ? runIssueCommentResolve(commandEnv(c), *o)
                   : runIssueCommentUnresolve(commandEnv(c), *o);
  };
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// Resolve and unresolve are two instances from the same builder, each with an option record of its
// own.
std::unique_ptr<Command> newIssueCommentCmd() {
  auto group = std::make_unique<Command>("comment", "Work with issue comments");
  group->AddCommand(newIssueCommentListCmd());
  group->AddCommand(newIssueCommentAddCmd());
  group->AddCommand(newIssueCommentDeleteCmd());
  group->AddCommand(newIssueCommentResolveCmd(true));
  group->AddCommand(newIssueCommentResolveCmd(false));
  return group;
}

}  // namespace tavix::cmd
