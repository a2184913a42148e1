/*
 * Calls the run functions behind the comment verbs directly with filled options records, then
 * checks the requests that reached the kit's server, the two output streams and the returned
 * errors. Each test starts from the fixture's routes for one issue's comments and replaces or adds
 * routes for its own case, since a later registration for the same path takes over. The reference
 * PEL-1 is resolved first, so the comment paths carry the issue's UUID. The request log grows
 * during a test, so checks read its last entry or compare counts.
 */
#include "cmd/issue/comment.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

class IssueCommentTest : public IssueKit {
 protected:
  IssueCommentTest() {
    comments = std::string("/api/issues/") + kIssueUUID + "/comments";
    server.On("GET", comments, Reply::JSON(200, Json::array()));
    server.On("POST", comments, Reply::JSON(201, {{"id", "c-new"}}));
  }
  std::string comments;
};

TEST_F(IssueCommentTest, ListFlagsAndQuery) {
  struct Case {
    std::function<void(IssueCommentListOptions&)> edit;
    std::string want;  // the query, or the error after "!"
  };
  // fold=true goes out by default and with --recent, and is left out with Full, Thread or
  // RootsOnly. Parameters come in alphabetical order and colons are percent-encoded, so 00:00
  // reads 00%3A00.
  const Case cases[] = {
      {[](auto&) {}, "fold=true"},
      {[](auto& o) { o.Full = true; }, ""},
      {[](auto& o) {
         o.Thread = "t1";
         // Zero is a given value here: it must reach the query as tail=0 and not vanish as if
         // unset.
         o.Tail = 0;
       },
       "tail=0&thread=t1"},
      {[](auto& o) {
         o.Recent = 2;
         o.Summary = true;
         o.Before = "2024-01-01T00:00:00.5Z";
         o.BeforeID = "c9";
       },
       "before=2024-01-01T00%3A00%3A00.5Z&before_id=c9&fold=true&recent=2&summary=true"},
      {[](auto& o) {
         o.RootsOnly = true;
         o.Since = "2024-01-01T00:00:00Z";
       },
       "roots_only=true&since=2024-01-01T00%3A00%3A00Z"},
      {[](auto& o) { o.Recent = 0; }, "!--recent must be a positive integer"},
      {[](auto& o) { o.Tail = -1; }, "!--tail must be a non-negative integer (0 returns just the thread root)"},
      {[](auto& o) { o.Tail = 0; }, "!--tail requires --thread (it is a thread-scoped limit)"},
      {[](auto& o) {
         o.Thread = "t";
         o.Recent = 1;
       },
       "!--thread and --recent are mutually exclusive"},
      {[](auto& o) {
         o.RootsOnly = true;
         o.Before = "b";
         o.BeforeID = "i";
       },
       "!--roots-only does not support --before / --before-id"},
      {[](auto& o) { o.Before = "b"; }, "!--before and --before-id must be set together (composite cursor for stable pagination)"},
      {[](auto& o) {
         // A complete pair is still refused when neither --recent nor --thread with --tail says
         // what it pages over.
         o.Before = "b";
         o.BeforeID = "i";
       },
       "!--before / --before-id require --recent (thread cursor) or --thread + --tail (reply cursor)"},
  };
  for (const Case& c : cases) {
    IssueCommentListOptions o;
    o.IssueRef = "PEL-1";
    c.edit(o);
    // Requests of earlier cases stay in the log, so a refused case is proved by an unchanged count
    // and not by an empty log.
    std::size_t before = requests("GET", comments).size();
    Error err = runIssueCommentList(env(), o);
    // An empty want can be indexed: operator[] at size() yields a null character, so the Full case
    // goes on to the success checks.
    if (c.want[0] == '!') {
      EXPECT_EQ(err.Message(), c.want.substr(1));
      EXPECT_EQ(requests("GET", comments).size(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    auto sent = requests("GET", comments).back();
    EXPECT_EQ(sent.target, c.want.empty() ? comments : comments + "?" + c.want);
  }
  // The issue is resolved before the flags are looked at.
  IssueCommentListOptions bad;
  bad.IssueRef = "deadbeef";
  bad.Recent = 0;
  EXPECT_THAT(runIssueCommentList(env(), bad).Message(), HasSubstr("resolve issue: issue ref"));
}

// The cursor goes to stderr as flags ready for the next call, which leaves stdout as plain JSON.
// Either header prefix is accepted, but both halves must be there: the third reply has no id
// header and prints no line.
TEST_F(IssueCommentTest, CursorLineFromEitherHeaderName) {
  struct Case {
    Reply reply;
    // True asks for --thread with --tail, which turns the wording from thread cursor to reply
    // cursor.
    bool replies;
    std::string line;
  };
  const Case cases[] = {
      {Reply::JSON(200, Json::array())
           .WithHeader("X-Tavix-Next-Before", "T1")
           .WithHeader("X-Tavix-Next-Before-Id", "I1"),
       false, "Next thread cursor: --before T1 --before-id I1\n"},
      {Reply::JSON(200, Json::array())
           .WithHeader("X-Pellumo-Next-Before", "T2")
           .WithHeader("X-Pellumo-Next-Before-Id", "I2"),
       true, "Next reply cursor: --before T2 --before-id I2\n"},
      {Reply::JSON(200, Json::array()).WithHeader("X-Tavix-Next-Before", "T3"), false, ""},
  };
  for (const Case& c : cases) {
    server.On("GET", comments, c.reply);
    IssueCommentListOptions o;
    o.IssueRef = "PEL-1";
    o.Output = "json";
    if (c.replies) {
      o.Thread = "t";
      o.Tail = 5;
    }
    ASSERT_FALSE(runIssueCommentList(env(), o));
    EXPECT_EQ(err.str(), c.line);
    EXPECT_EQ(out.str(), "[]\n");
  }
}

// Content of 80 characters is printed whole, while longer content becomes 77 characters plus three
// dots, again 80 wide. The second text has 81 characters, one past the limit, so 77 of its b's
// remain.
TEST_F(IssueCommentTest, TableCutsLongContent) {
  std::string eighty(80, 'a'), eightyOne = std::string(80, 'b') + "é";
  server.On("GET", comments,
            Reply::JSON(200, Json::array({{{"id", "c1"}, {"content", eighty}, {"created_at", "2024-05-06T07:08:09.123Z"}},
                                          {{"id", "c2"}, {"parent_id", "c1"}, {"content", eightyOne},
                                           {"attachments", {1, 2}}}})));
  IssueCommentListOptions o;
  o.IssueRef = "PEL-1";
  ASSERT_FALSE(runIssueCommentList(env(), o));
  EXPECT_THAT(out.str(), HasSubstr(eighty + "  0            2024-05-06T07:08\n"));
  EXPECT_THAT(out.str(), HasSubstr(std::string(77, 'b') + "...  2"));
  EXPECT_THAT(out.str(), HasSubstr("c1  —"));
}

// Media linked in the body is uploaded before the --attachment file, so it gets att-1 and the file
// att-2. The link is then rewritten to the uploaded address, the body's final newline is dropped,
// and both ids go into the one POST.
TEST_F(IssueCommentTest, AgentCommentUploadsMediaAndFilesThenPosts) {
  agent = true;
  serveUploads();
  std::string root = home.Join(".ziverer/outputs");
  MkdirAll(root, 0755);
  std::ofstream(JoinPath(root, "shot.png")) << "SHOT";
  writeWorkFile("c.md", "Done: ![shot](nestvault://local" + JoinPath(root, "shot.png") + ")\n");
  writeWorkFile("a.png", "APNG");
  IssueCommentAddOptions o;
  o.IssueRef = "PEL-1";
  o.Content.file = "./c.md";
  o.Attachments = {"./a.png"};
  o.Parent = "c-parent";
  ASSERT_FALSE(runIssueCommentAdd(env(), o));
  auto posted = requests("POST", comments);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].JSONBody(),
            (Json{{"content", "Done: ![shot](https://files.example/md/att-1)"},
                  {"parent_id", "c-parent"},
                  {"attachment_ids", {"att-1", "att-2"}}}));
  EXPECT_EQ(err.str(), "Uploaded ZiverER media " + JoinPath(root, "shot.png") +
                           "\nUploaded ./a.png\nComment added to issue PEL-1.\n");
  EXPECT_EQ(out.str(), "{\n  \"id\": \"c-new\"\n}\n");
}

// The body and the attachment paths are checked before the first upload or POST, so a refused
// comment leaves nothing on the server.
TEST_F(IssueCommentTest, AddRefusalsLeaveNoTrace) {
  agent = true;
  serveUploads();
  // The file does exist, so the refusals below are about where it lies and not about a failed
  // read.
  std::string outside = home.Join("report.pdf");
  std::ofstream(outside) << "%PDF";
  struct Case {
    std::function<void(IssueCommentAddOptions&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](auto&) {}, "--content, --content-stdin, or --content-file is required"},
      {[&](auto& o) { o.Content.inlineText = "[r](" + outside + ")"; },
       "comment body links 1 runtime-local path(s), which no reader can open:\n  - \"" + outside +
           "\" — it names a file that exists only on this machine\n\nThe path exists only on the "
           "machine running you; for everyone else the link is dead. Deliver the file itself with "
           "`tavix issue comment add <issue-id> --attachment <path>` (repeatable) and drop the "
           "link.\nTo merely reference a code location, use inline code instead of a link "
           "(`path/to/file.ts:42`) — code spans and fenced blocks are not checked."},
      {[&](auto& o) { o.Content.file = outside; }, "--content-file path"},
      {[&](auto& o) {
         o.Content.inlineText = "ok";
         o.Attachments = {outside};
       },
       "--attachment path"},
      {[](auto& o) {
         o.Content.inlineText = "ok";
         o.Attachments = {"missing.png"};
       },
       "read attachment missing.png"},
  };
  for (const Case& c : cases) {
    IssueCommentAddOptions o;
    o.IssueRef = "PEL-1";
    c.edit(o);
    EXPECT_THAT(runIssueCommentAdd(env(), o).Message(), HasSubstr(c.error)) << c.error;
  }
  EXPECT_EQ(uploads.load(), 0);
  EXPECT_TRUE(requests("POST", comments).empty());

  // The task token check comes right after the body is read.
  CommandEnv e = env();
  // Only the token hook of this copied environment is replaced; the valid body keeps the
  // missing-content error from answering first.
  e.requireAgentTaskToken = [] { return NewError("needs a task token"); };
  IssueCommentAddOptions o;
  o.IssueRef = "PEL-1";
  o.Content.inlineText = "ok";
  EXPECT_EQ(runIssueCommentAdd(e, o).Message(), "needs a task token");

  // Outside an agent context the same body is posted unchanged.
  agent = false;
  o.Content.inlineText = "[r](" + outside + ")";
  o.Output = "table";
  ASSERT_FALSE(runIssueCommentAdd(env(), o));
  EXPECT_EQ(requests("POST", comments).at(0).JSONBody()["content"], "[r](" + outside + ")");
  EXPECT_EQ(out.str(), "");
}

// The slash in the id shows that it is escaped as one path segment: the routes are registered with
// the plain path, while the recorded target keeps c%2F1. Each check on back() must follow its own
// command at once, because the next command adds a newer request.
TEST_F(IssueCommentTest, DeleteResolveUnresolve) {
  server.On("DELETE", "/api/comments/c/1", Reply::Status(204));
  server.On("POST", "/api/comments/c/1/resolve", Reply::JSON(200, {{"resolved", true}}));
  server.On("DELETE", "/api/comments/c/1/resolve", Reply::JSON(200, {{"resolved", false}}));
  ASSERT_FALSE(runIssueCommentDelete(env(), {"c/1", ""}));
  EXPECT_EQ(err.str(), "Comment c/1 deleted.\n");
  EXPECT_EQ(server.Requests().back().target, "/api/comments/c%2F1");
  ASSERT_FALSE(runIssueCommentResolve(env(), {"c/1", "json"}));
  EXPECT_EQ(err.str(), "Comment c/1 resolved.\n");
  EXPECT_EQ(out.str(), "{\n  \"resolved\": true\n}\n");
  // A POST without a payload sends JSON null, not an empty body.
  EXPECT_EQ(server.Requests().back().body, "null");
  ASSERT_FALSE(runIssueCommentUnresolve(env(), {"c/1", "table"}));
  EXPECT_EQ(err.str(), "Comment c/1 unresolved.\n");
  EXPECT_EQ(out.str(), "");
  server.On("DELETE", "/api/comments/gone", Reply::Status(404, "{\"error\":\"not found\"}"));
  EXPECT_THAT(runIssueCommentDelete(env(), {"gone", ""}).Message(), HasSubstr("delete comment: "));
}

}  // namespace
}  // namespace tavix::cli
