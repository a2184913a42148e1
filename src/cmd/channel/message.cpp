/*
 * Reads a channel's messages and threads as JSON or a table, and posts messages, replies and new
 * threads. The reads and the thread post each open one deadline scope and make a single request in
 * it. Send and reply differ in route and failure text and share one posting path, which settles
 * the text, the client and the files, uploads the files, and then sends a body naming the uploaded
 * ids. The builders at the end tie each verb's flags to an options object that its action hands to
 * the run functions.
 */
#include "cmd/channel/message.h"

#include <ostream>

#include "base/strings.h"
#include "cli/api_client.h"
#include "base/byte_cut.h"
#include "cmd/channel/shared.h"
#include "cli/local_attachments.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/path_segment.h"
#include "cli/upload.h"
#include "cmd/deadline_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;
namespace {

// Used for both empty-post checks in postChannelMessage; the later one appends why nothing was
// left.
constexpr const char* kNothingToPost = "--content, --content-stdin, --content-file, or --attachment is required";

// Marks the message as the task's final delivery: the server completes the channel
// task with it and counts a repeated final delivery of the same task once.
Error addFinalChannelMessageFields(OrderedJson& body, bool final, const std::string& taskID) {
  // Without --final neither field is added, so an ordinary message needs no task id.
  if (!final) return {};
  // Trimming serves this test only: an id of blanks counts as missing, while any other id goes
  // into the body as it stands.
  if (TrimSpace(taskID).empty()) return NewError("--final requires TAVIX_TASK_ID in an agent task context");
  body["final"] = true;
  // The task id doubles as the message's client id, so a repeated final delivery of one task
  // carries the same value each time.
  body["client_message_id"] = taskID;
  return {};
}

// Every check that can refuse the post runs before the first upload, so a missing task id or a
// list of skipped URLs leaves no uploaded file behind. The route arrives ready escaped, and
// `failure` prefixes only an error of the message request itself, not those of the earlier steps.
Error postChannelMessage(const CommandEnv& env, const ChannelMessageOptions& opts, const std::string& route,
                         const char* failure) {
  auto content = resolveTextFlag(env, opts.Content, opts.AllowExternalFile);
  if (!content) return content.error();
  // The test is on `set` and not on the text's length: resolveTextFlag decides whether text was
  // given. Attachments alone are enough to go on, but the list is judged again once collected.
  if (!content->set && opts.Attachments.empty()) return NewError(kNothingToPost);
  auto client = env.Client();
  if (!client) return client.error();
  auto files = collectLocalAttachments(env, opts.Attachments, opts.AllowExternalFile);
  if (!files) return files.error();
  // Every attachment was a URL and was skipped: posting now would send an empty
  // message, and with --final complete the task with an empty delivery.
  if (!content->set && files->empty()) {
    return NewError(std::string(kNothingToPost) + " (URL attachments are skipped, so nothing was left to post)");
  }
  // The content field is present even when only attachments are sent.
  OrderedJson body = {{"content", content->text}};
  if (Error err = addFinalChannelMessageFields(body, opts.Final, (*client)->TaskID)) return err;
  std::vector<std::string> ids;
  for (const pendingAttachment& f : *files) {
    // The file moves under its idle bound, not under the command's budget.
    auto id = UploadFile(**client, env.ctx, f.data, f.path, "");
    // The first failed upload ends the command, so no message goes out with just part of its
    // attachments.
    if (!id) return Wrapf(id.error(), "upload attachment {}", f.path);
    ids.push_back(*id);
  }
  // Ids keep the order in which the files were collected. With no files the key is left out
  // instead of being sent as an empty list.
  if (!ids.empty()) body["attachment_ids"] = ids;
  Json answer;
  // The message's request gets its budget when it is sent, after the uploads.
  auto [ctx, cancel] = APIContext(env.ctx, env.env);
  Error err = (*client)->PostJSON(ctx, route, body, &answer);
  // Called by hand ahead of both returns below, so the context is released whether the request
  // failed or not.
  cancel();
  // The files are already uploaded at this point although the message was not accepted, so their
  // ids are passed along with the error.
  if (err) return notPostedAfterUpload(env.env, Wrap(err, failure), "message", ids);
  return printChannelRecord(env.Out(), opts.Output, answer, {"ID", "CREATED"}, {"id", "created_at"});
}

// Fetch step of the two list commands. A failure to open the scope comes back as it is, while a
// failed request is prefixed with `failure`; in both cases the caller must not read `answer`.
Error getUnderBudget(const CommandEnv& env, const std::string& path, const char* failure, Json& answer) {
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) return Wrap(err, failure);
  return {};
}

}  // namespace

Error runChannelMessageList(const CommandEnv& env, const ChannelReadOptions& opts) {
  Json answer;
  if (Error err = getUnderBudget(env, channelRoute(opts.ChannelID) + "/messages", "list messages", answer)) {
    return err;
  }
  // JSON output is the whole answer, with its surrounding fields and any entries the table would
  // skip.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::vector<std::vector<std::string>> rows;
  // With no message list in the answer the loop is passed over and the table has headers but no
  // rows.
  if (const Json* messages = arrayField(answer, "messages")) {
    for (const Json& m : *messages) {
      if (!m.is_object()) continue;
      // A reply count that is absent or not a number shows as 0. Nineteen bytes is the length of
      // 2024-05-01T10:20:30, so a timestamp in that form ends at its seconds.
      rows.push_back({shortID(strVal(m, "id"), opts.FullID), strVal(m, "author_type"),
                      ellipsizeBytes(strVal(m, "content"), 60, 57), truncatedCount(m, "reply_count", "0"),
                      firstBytesWhole(strVal(m, "created_at"), 19)});
    }
  }
  PrintTable(env.Out(), {"ID", "AUTHOR", "CONTENT", "REPLIES", "CREATED"}, rows);
  return {};
}

Error runChannelMessageSend(const CommandEnv& env, const ChannelMessageOptions& opts) {
  return postChannelMessage(env, opts, channelRoute(opts.ChannelID) + "/messages", "send message");
}

// The message id is escaped separately from the channel id, so each stays one element of the
// route.
Error runChannelMessageReply(const CommandEnv& env, const ChannelMessageOptions& opts) {
  return postChannelMessage(env, opts,
                            channelRoute(opts.ChannelID) + "/messages/" + pathSegment(opts.MessageID) + "/reply",
                            "reply");
}

Error runChannelThreadList(const CommandEnv& env, const ChannelReadOptions& opts) {
  Json answer;
  if (Error err = getUnderBudget(env, channelRoute(opts.ChannelID) + "/threads", "list threads", answer)) return err;
  const Json* threads = arrayField(answer, "threads");
  // Unlike the message list, this prints the bare array and not the answer around it. An answer
  // without a thread list prints null, not [].
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), threads ? *threads : Json(nullptr));
  std::vector<std::vector<std::string>> rows;
  if (threads) {
    for (const Json& t : *threads) {
      if (!t.is_object()) continue;
      rows.push_back({shortID(strVal(t, "id"), opts.FullID), strVal(t, "title"),
                      truncatedCount(t, "message_count", "0"), truncatedCount(t, "issue_count", "0"),
                      firstBytesWhole(strVal(t, "last_message_at"), 19)});
    }
  }
  PrintTable(env.Out(), {"ID", "TITLE", "MESSAGES", "ISSUES", "LAST ACTIVITY"}, rows);
  return {};
}

Error runChannelThreadCreate(const CommandEnv& env, const ChannelThreadCreateOptions& opts) {
  // Either field will do, and the check comes before the scope is opened, so an empty call makes
  // no request. Only the length counts: a title of one blank passes.
  if (opts.Title.empty() && opts.Content.empty()) return NewError("provide --title and/or --content");
  auto scope = DeadlineScope::Open(env, kChannelRequestBudget);
  if (!scope) return scope.error();
  // Fields that were not given are left out, not sent empty: a title of Plan alone makes the body
  // {"title":"Plan"}.
  OrderedJson body = OrderedJson::object();
  if (!opts.Title.empty()) body["title"] = opts.Title;
  if (!opts.Content.empty()) body["content"] = opts.Content;
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), channelRoute(opts.ChannelID) + "/threads", body, &answer)) {
    return Wrap(err, "create thread");
  }
  return printChannelRecord(env.Out(), opts.Output, answer, {"ID", "TITLE"}, {"id", "title"});
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// The flags write through raw pointers into the options object, and the action's captured
// shared_ptr keeps that object alive after this function returns. Both must refer to the same
// object, or the action would run on defaults.
std::unique_ptr<Command> newChannelMessageWriteCmd(bool reply, cmdkit::RunFunc<ChannelMessageOptions> runF) {
  auto o = std::make_shared<ChannelMessageOptions>();
  auto c = leaf(reply ? "reply <channel-id> <message-id>" : "send <channel-id>",
                reply ? "Reply to a message (creates thread if needed)" : "Post a message into a channel",
                reply ? 2 : 1, [o, reply, runF](Command& c, const Args& args) {
                  // The argument count given to leaf, 2 for reply and 1 for send, has to match the
                  // indexes read here.
                  o->ChannelID = args[0];
                  if (reply) o->MessageID = args[1];
                  if (runF) return runF(*o);
                  // The choice is made when the command runs, since the attachment list is filled
                  // by flag parsing. The inner lambda borrows by reference, so it has to be called
                  // before this action returns.
                  return interruptibleIf(!o->Attachments.empty(), c, [&](const CommandEnv& env) {
                    return reply ? runChannelMessageReply(env, *o) : runChannelMessageSend(env, *o);
                  });
                });
  const std::string noun = reply ? "Reply" : "Message";
  const std::string lower = reply ? "reply" : "message";
  auto& f = c->Flags();
  // The three content flags fill one TextSource, which resolveTextFlag turns into the text when
  // the command runs.
  f.String(&o->Content.inlineText, "content", "",
           noun + " content (decodes \\n, \\r, \\t, \\\\; pipe via --content-stdin for multi-line bodies or to "
                  "preserve literal backslashes)");
  f.Bool(&o->Content.fromStdin, "content-stdin", false,
         "Read " + lower + " content from stdin (preserves multi-line content verbatim)");
  f.String(&o->Content.file, "content-file", "",
           "Read " + lower +
               " content from a UTF-8 file (preserves multi-line content verbatim; use this on Windows when stdin "
               "piping mangles non-ASCII bytes). The path must be inside the current working directory unless "
               "--allow-external-file is set.");
  f.Bool(&o->AllowExternalFile, "allow-external-file", false,
         "Allow --content-file to read a path outside the current working directory. Off by default so a stale "
         "file from another run/environment can't be picked up (PEL-4252).");
  f.StringSlice(&o->Attachments, "attachment", {},
                "Attach a local file to the " + lower +
                    " (repeatable; paths must be inside the working directory unless --allow-external-file is set)");
  f.Bool(&o->Final, "final", false, "Mark this as the final agent delivery and complete the current channel task");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelMessageCmd() {
  auto group = std::make_unique<Command>("message", "Work with channel messages");
  group->AddCommand(
      channelReadLeaf("list <channel-id>", "List top-level messages in a channel", runChannelMessageList));
  // The argument picks the verb: false builds send, true builds reply.
  group->AddCommand(newChannelMessageWriteCmd(false));
  group->AddCommand(newChannelMessageWriteCmd(true));
  return group;
}

// Content is a plain string here, not a TextSource, so this verb has no stdin or file flag.
std::unique_ptr<Command> newChannelThreadCreateCmd(cmdkit::RunFunc<ChannelThreadCreateOptions> runF) {
  auto o = std::make_shared<ChannelThreadCreateOptions>();
  auto c = leaf("create <channel-id>", "Open a new thread (optionally with an opening message)", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ChannelID = args[0];
                  return runF ? runF(*o) : runChannelThreadCreate(commandEnv(c), *o);
                });
  c->Flags().String(&o->Title, "title", "", "Thread title");
  c->Flags().String(&o->Content, "content", "", "Opening message content");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newChannelThreadCmd() {
  auto group = std::make_unique<Command>("thread", "Work with channel threads (legacy)");
  group->AddCommand(channelReadLeaf("list <channel-id>", "List threads in a channel", runChannelThreadList));
  group->AddCommand(newChannelThreadCreateCmd());
  return group;
}

}  // namespace tavix::cmd
