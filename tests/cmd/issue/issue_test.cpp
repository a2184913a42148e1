// `tavix issue ...` typed as a user or an agent types it: the real command tree,
// flags and error printing, against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/fs.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testing::RunResult;
using testsupport::FakeServer;
using testsupport::Reply;

constexpr const char* kIssue = "11111111-2222-3333-4444-555555555555";
constexpr const char* kAgent = "a9b8c7d6-0000-0000-0000-000000000001";

// One record that feeds several printing rules at once: a start date with a time part, a due date
// without one, an attachment list to be counted, markup characters to be escaped in JSON, and a
// seven-digit number that must stay in plain digits.
Json issueRecord() {
  return {{"id", kIssue},
          {"identifier", "PEL-1"},
          {"title", "Fix login"},
          {"status", "in_progress"},
          {"priority", "high"},
          {"assignee_type", "agent"},
          {"assignee_id", kAgent},
          {"start_date", "2024-05-01T09:30:00Z"},
          {"due_date", "2024-05-10"},
          {"attachments", {{{"id", "x"}}}},
          {"description", "Steps <1> & 2"},
          {"size", 2097152}};
}

// Runs the whole command once per call, with its own environment and working directory, and
// answers it from a fake server. The routes set up here cover one issue, a missing one and the
// name lookups; tests add the others they need on top.
class IssueCommandTest : public ::testing::Test {
 protected:
  IssueCommandTest() {
    // The working directory sits below home, so a file placed straight in home exists but counts
    // as outside it. The refused comment body in AgentReadsAndDeliversWithMedia depends on this.
    work = home.Join("work");
    MkdirAll(work, 0755);
    server.On("GET", "/api/issues/PEL-1", Reply::JSON(200, issueRecord()));
    server.On("GET", std::string("/api/issues/") + kIssue, Reply::JSON(200, issueRecord()));
    server.On("GET", "/api/issues/PEL-404", Reply::JSON(404, {{"error", "issue not found"}}));
    server.On("GET", "/api/agents", Reply::JSON(200, Json::array({{{"id", kAgent}, {"name", "Coder"}}})));
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", "u-1"}, {"name", "Alice"}}})));
  }

  // Entries from extraEnv come after the defaults, and the offline case relies on its later
  // TAVIX_SERVER_URL taking effect over the first one. The args are given without the program
  // name, which is put in front here.
  RunResult tavix(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1"};
    bool hasToken = false;
    for (const auto& e : extraEnv) hasToken = hasToken || e.rfind("TAVIX_TOKEN=", 0) == 0;
    // The personal token is a fallback, added only when the caller brings none, so an agent run
    // has just one token entry.
    if (!hasToken) env.push_back("TAVIX_TOKEN=tavix_pat_user");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), "tavix");
    return testing::runTavix(args, env, work);
  }

  // The variables the daemon gives an agent of a task.
  static std::vector<std::string> agentEnv() {
    return {"TAVIX_AGENT_ID=" + std::string(kAgent), "TAVIX_TASK_ID=task-1", "TAVIX_TOKEN=tvt_task"};
  }

  void serveUploads() {
    // With this route answering 501, the file arrives at the plain upload route below, which is
    // the one that counts.
    server.On("POST", "/api/attachments/upload/initiate", Reply::Status(501));
    server.OnHandler("POST", "/api/upload-file", [this](const net::ServerRequest&) {
      // Ids follow the order of arrival, att-1 then att-2, so a test can read the upload order
      // from the ids in the final request.
      std::string id = "att-" + std::to_string(++uploads);
      net::ServerResponse resp;
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      resp.body = MarshalGo(Json{{"id", id}, {"url", "https://f/" + id}, {"markdown_url", "https://f/md/" + id}});
      return resp;
    });
  }

  void write(const std::string& path, const std::string& data) {
    MkdirAll(PathDir(path), 0755);
    std::ofstream(path, std::ios::binary) << data;
  }

  testsupport::TempHome home;
  std::string work;
  FakeServer server;
  std::atomic<int> uploads{0};
};

// JSON comes out with sorted keys and a two-space indent, and with angle brackets and the
// ampersand as unicode escapes, while the table prints the same description raw. In the table the
// assignee's id becomes agent:Coder through the /api/agents answer, 2024-05-01T09:30:00Z is cut to
// its date, and the attachment list turns into its length, 1.
TEST_F(IssueCommandTest, GetGolden) {
  auto json = tavix({"issue", "get", "PEL-1"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"assignee_id\": \"a9b8c7d6-0000-0000-0000-000000000001\",\n"
            "  \"assignee_type\": \"agent\",\n"
            "  \"attachments\": [\n"
            "    {\n"
            "      \"id\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"description\": \"Steps \\u003c1\\u003e \\u0026 2\",\n"
            "  \"due_date\": \"2024-05-10\",\n"
            "  \"id\": \"11111111-2222-3333-4444-555555555555\",\n"
            "  \"identifier\": \"PEL-1\",\n"
            "  \"priority\": \"high\",\n"
            "  \"size\": 2097152,\n"
            "  \"start_date\": \"2024-05-01T09:30:00Z\",\n"
            "  \"status\": \"in_progress\",\n"
            "  \"title\": \"Fix login\"\n"
            "}\n");
  auto table = tavix({"issue", "get", "PEL-1", "--output", "table"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out,
            "KEY    TITLE      STATUS       PRIORITY  ASSIGNEE     START DATE  DUE DATE    "
            "ATTACHMENTS  DESCRIPTION\n"
            "PEL-1  Fix login  in_progress  high      agent:Coder  2024-05-01  2024-05-10  1            "
            "Steps <1> & 2\n");
  EXPECT_EQ(table.err, "");
}

TEST_F(IssueCommandTest, ListGolden) {
  // This issue has no dates, so its last two cells stay blank, and its assignee is a member, so
  // the table needs both name lookups.
  Json second = {{"id", "22222222-0000-0000-0000-000000000000"}, {"identifier", "PEL-2"},
                 {"title", "Write docs"}, {"status", "todo"}, {"priority", "none"},
                 {"assignee_type", "member"}, {"assignee_id", "u-1"}};
  server.On("GET", "/api/issues", Reply::JSON(200, {{"issues", {issueRecord(), second}}, {"total", 7}}));
  auto table = tavix({"issue", "list", "ignored", "words"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out,
            "KEY    TITLE       STATUS       PRIORITY  ASSIGNEE      START DATE  DUE DATE\n"
            "PEL-1  Fix login   in_progress  high      agent:Coder   2024-05-01  2024-05-10\n"
            "PEL-2  Write docs  todo         none      member:Alice              \n");
  // Names are fetched once per kind for the whole table.
  EXPECT_EQ(server.RequestsTo("GET", "/api/agents").size(), 1u);

  auto full = tavix({"issue", "list", "--full-id", "--limit", "2", "--status", "todo"});
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_THAT(full.out, HasSubstr("KEY    ID                                    TITLE"));
  // The workspace from the environment is added to the typed filters, and the parameters are
  // sorted by name.
  EXPECT_EQ(server.RequestsTo("GET", "/api/issues").back().raw_query,
            "limit=2&status=todo&workspace_id=ws-1");

  server.On("GET", "/api/issues", Reply::JSON(200, {{"issues", {second}}, {"total", 7}}));
  auto json = tavix({"issue", "list", "--output", "json", "--offset", "5"});
  ASSERT_EQ(json.code, 0) << json.err;
  // has_more follows from the offset plus the issues received: 5 + 1 = 6 is below the total of 7.
  // The limit cannot be the basis, as 5 + 50 is already past the total. The command itself adds
  // limit and offset to the output, since the reply holds only issues and total.
  EXPECT_EQ(json.out,
            "{\n"
            "  \"has_more\": true,\n"
            "  \"issues\": [\n"
            "    {\n"
            "      \"assignee_id\": \"u-1\",\n"
            "      \"assignee_type\": \"member\",\n"
            "      \"id\": \"22222222-0000-0000-0000-000000000000\",\n"
            "      \"identifier\": \"PEL-2\",\n"
            "      \"priority\": \"none\",\n"
            "      \"status\": \"todo\",\n"
            "      \"title\": \"Write docs\"\n"
            "    }\n"
            "  ],\n"
            "  \"limit\": 50,\n"
            "  \"offset\": 5,\n"
            "  \"total\": 7\n"
            "}\n");
}

// The same two comments are printed as a table and as JSON, both times with cursor headers under
// the X-Pellumo names. The cursor line goes to stderr, so stdout can still be parsed.
TEST_F(IssueCommandTest, CommentListGoldenAndLegacyCursor) {
  std::string path = std::string("/api/issues/") + kIssue + "/comments";
  // The first comment has a null parent and no attachments, which the table shows as a dash and 0,
  // while the JSON output keeps the null and adds no attachments key.
  Json list = Json::array(
      {{{"id", "c1"}, {"parent_id", nullptr}, {"author_type", "member"}, {"author_id", "u-1"},
        {"type", "comment"}, {"content", "Looks good"}, {"created_at", "2024-05-02T10:11:12.5Z"}},
       {{"id", "c2"}, {"parent_id", "c1"}, {"author_type", "agent"}, {"author_id", kAgent},
        {"type", "comment"}, {"content", "Done"}, {"attachments", {{{"id", "a"}}, {{"id", "b"}}}},
        {"created_at", "2024-05-02T10:15:00Z"}}});
  server.On("GET", path,
            Reply::JSON(200, list)
                .WithHeader("X-Pellumo-Next-Before", "2024-05-02T10:11:12.5Z")
                .WithHeader("X-Pellumo-Next-Before-Id", "c1"));
  auto table = tavix({"issue", "comment", "list", "PEL-1", "--recent", "2"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.err, "Next thread cursor: --before 2024-05-02T10:11:12.5Z --before-id c1\n");
  EXPECT_EQ(table.out,
            "ID  PARENT  AUTHOR        TYPE     CONTENT     ATTACHMENTS  CREATED\n"
            "c1  —       member:Alice  comment  Looks good  0            2024-05-02T10:11\n"
            "c2  c1      agent:Coder   comment  Done        2            2024-05-02T10:15\n");
  EXPECT_EQ(server.RequestsTo("GET", path).back().raw_query, "fold=true&recent=2");

  auto json = tavix({"issue", "comment", "list", "PEL-1", "--output", "json", "--full"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "Next thread cursor: --before 2024-05-02T10:11:12.5Z --before-id c1\n");
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"author_id\": \"u-1\",\n"
            "    \"author_type\": \"member\",\n"
            "    \"content\": \"Looks good\",\n"
            "    \"created_at\": \"2024-05-02T10:11:12.5Z\",\n"
            "    \"id\": \"c1\",\n"
            "    \"parent_id\": null,\n"
            "    \"type\": \"comment\"\n"
            "  },\n"
            "  {\n"
            "    \"attachments\": [\n"
            "      {\n"
            "        \"id\": \"a\"\n"
            "      },\n"
            "      {\n"
            "        \"id\": \"b\"\n"
            "      }\n"
            "    ],\n"
            "    \"author_id\": \"a9b8c7d6-0000-0000-0000-000000000001\",\n"
            "    \"author_type\": \"agent\",\n"
            "    \"content\": \"Done\",\n"
            "    \"created_at\": \"2024-05-02T10:15:00Z\",\n"
            "    \"id\": \"c2\",\n"
            "    \"parent_id\": \"c1\",\n"
            "    \"type\": \"comment\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(server.RequestsTo("GET", path).back().target, path);
}

// A small store on the server side keeps what set sends, so get can read it back; 42 typed on the
// command line travels as a number. Leaving out --value is an error, whereas --value= stores an
// empty string.
TEST_F(IssueCommandTest, MetadataSetThenGet) {
  std::mutex mu;
  Json stored = Json::object();
  std::string base = std::string("/api/issues/") + kIssue + "/metadata";
  // The empty method and the trailing star let one handler serve reads and writes under the
  // metadata path. Only a PUT changes the store, and the reply is the whole map each time.
  server.OnHandler("", base + "*", [&](const net::ServerRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    // The key is what follows the base path and its slash: for a path ending in /metadata/k, the
    // cut at base.size() + 1 leaves k.
    if (req.method == "PUT") stored[req.path.substr(base.size() + 1)] = (*ParseJSON(req.body))["value"];
    net::ServerResponse resp;
    resp.status = 200;
    resp.body = MarshalGo(Json{{"metadata", stored}});
    return resp;
  });
  auto set = tavix({"issue", "metadata", "set", "PEL-1", "--key", "k", "--value", "42"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "KEY  VALUE  TYPE\nk    42     number\n");
  auto get = tavix({"issue", "metadata", "get", "PEL-1", "--key", "k"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "42\n");
  auto noValue = tavix({"issue", "metadata", "set", "PEL-1", "--key", "k"});
  EXPECT_EQ(noValue.code, 1);
  EXPECT_EQ(noValue.err, "--value is required\n");
  auto empty = tavix({"issue", "metadata", "set", "PEL-1", "--key", "e", "--value="});
  ASSERT_EQ(empty.code, 0) << empty.err;
  // Taken only after the last command has ended; held during one, it would block the handler and
  // the command would get no answer.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(stored["e"], "");
}

// The exit code tells the kind of failure: 4 for an issue the server does not know, 2 for a server
// that cannot be reached, and 1 for a reference or argument list that the command itself refuses.
TEST_F(IssueCommandTest, ExitCodesOfFailures) {
  auto missing = tavix({"issue", "get", "PEL-404"});
  EXPECT_EQ(missing.code, 4);
  EXPECT_EQ(missing.out, "");
  // The message names the issue that is missing, in the user's language.
  EXPECT_EQ(missing.err, "Issue PEL-404 was not found. Check the key, or run `tavix issue list` to see the issues in "
                         "this workspace.\n");
  EXPECT_EQ(tavix({"issue", "get", "PEL-404"}, {"LANG=zh_CN.UTF-8"}).err,
            "未找到 Issue PEL-404。请核对编号，或运行 `tavix issue list` 查看当前 workspace 中的 Issue。\n");

  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto offline = tavix({"issue", "get", "PEL-1"}, {"TAVIX_SERVER_URL=" + dead});
  EXPECT_EQ(offline.code, 2);

  auto refused = tavix({"issue", "get", "deadbeef"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("resolve issue: issue ref \"deadbeef\" looks like a short UUID prefix"));

  auto noArgs = tavix({"issue", "get"});
  EXPECT_EQ(noArgs.code, 1);
  EXPECT_THAT(noArgs.err, HasSubstr("Error: accepts 1 arg, received 0"));
}

// An agent run marks its requests with the task id and the task token. When it comments, the media
// linked in the body is uploaded first, then the --attachment file, and the single POST carries
// both ids in that order.
TEST_F(IssueCommandTest, AgentReadsAndDeliversWithMedia) {
  serveUploads();
  std::string path = std::string("/api/issues/") + kIssue + "/comments";
  server.On("POST", path, Reply::JSON(201, {{"id", "c-9"}, {"content", "x"}}));
  auto got = tavix({"issue", "get", "PEL-1"}, agentEnv());
  ASSERT_EQ(got.code, 0) << got.err;
  auto sent = server.RequestsTo("GET", "/api/issues/PEL-1").back();
  EXPECT_EQ(sent.Header("X-Task-ID"), "task-1");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tvt_task");

  std::string shot = home.Join(".ziverer/outputs/shot.png");
  write(shot, "PNGDATA");
  // The same path appears twice, as a link target and in a code span. Only the link is rewritten;
  // the code span is posted as written, and the final newline is dropped.
  write(JoinPath(work, "c.md"), "Result:\n\n![shot](nestvault://local" + shot + ")\n\nSee `" + shot + "`.\n");
  write(JoinPath(work, "a.png"), "A");
  auto add = tavix({"issue", "comment", "add", "PEL-1", "--content-file", "./c.md", "--attachment", "./a.png"},
                   agentEnv());
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.err, "Uploaded ZiverER media " + shot + "\nUploaded ./a.png\nComment added to issue PEL-1.\n");
  auto posted = server.RequestsTo("POST", path);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].JSONBody(),
            (Json{{"content", "Result:\n\n![shot](https://f/md/att-1)\n\nSee `" + shot + "`."},
                  {"attachment_ids", {"att-1", "att-2"}}}));

  // A body linking a file outside the working directory is refused before anything is sent.
  std::string outside = home.Join("notes.txt");
  write(outside, "n");
  auto refused = tavix({"issue", "comment", "add", "PEL-1", "--content", "see [notes](" + outside + ")"},
                       agentEnv());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "comment body links 1 runtime-local path(s), which no reader can open:\n"
            "  - \"" + outside + "\" — it names a file that exists only on this machine\n"
            "\n"
            "The path exists only on the machine running you; for everyone else the link is dead. "
            "Deliver the file itself with `tavix issue comment add <issue-id> --attachment <path>` "
            "(repeatable) and drop the link.\n"
            "To merely reference a code location, use inline code instead of a link "
            "(`path/to/file.ts:42`) — code spans and fenced blocks are not checked.\n");
  EXPECT_EQ(server.RequestsTo("POST", path).size(), 1u);

  // A personal token is no task token.
  auto wrongToken = tavix({"issue", "comment", "add", "PEL-1", "--content", "hi"},
                          {"TAVIX_AGENT_ID=a", "TAVIX_TASK_ID=t", "TAVIX_TOKEN=tavix_pat_user"});
  EXPECT_EQ(wrongToken.code, 1);
  EXPECT_THAT(wrongToken.err, HasSubstr("task token"));
}

// No project is named on the command line, so it comes from the project list, which holds just
// p-1. The quick-create task id from the environment is sent as the origin.
TEST_F(IssueCommandTest, QuickCreateSendsOriginAndMergedAttachmentIDs) {
  server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", {{{"id", "p-1"}, {"title", "Main"}}}}}));
  server.On("POST", "/api/issues", Reply::JSON(201, {{"id", kIssue}, {"identifier", "PEL-1"}}));
  auto env = agentEnv();
  env.push_back("TAVIX_QUICK_CREATE_TASK_ID=qc-7");
  env.push_back("TAVIX_QUICK_CREATE_ATTACHMENT_IDS=[\"att-b\",\"att-a\"]");
  // Ids from the flag come first and those from the environment follow, with repeats dropped:
  // att-a, att-c, then att-b, while the second att-a is skipped.
  auto r = tavix({"issue", "create", "--title", "From chat", "--attachment-id", "att-a,att-c"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/issues").back().JSONBody(),
            (Json{{"title", "From chat"},
                  {"project_id", "p-1"},
                  {"origin_type", "quick_create"},
                  {"origin_id", "qc-7"},
                  {"attachment_ids", {"att-a", "att-c", "att-b"}}}));
}

// A false --description-stdin selects no source and changes nothing, so the update is refused
// without a PUT. An empty --description is a change: the body holds that one field with an empty
// string, which is how a description is cleared.
TEST_F(IssueCommandTest, UpdateDescriptionFlags) {
  std::string path = std::string("/api/issues/") + kIssue;
  server.On("PUT", path, Reply::JSON(200, issueRecord()));
  auto noop = tavix({"issue", "update", "PEL-1", "--description-stdin=false"});
  EXPECT_EQ(noop.code, 1);
  EXPECT_THAT(noop.err, HasSubstr("no fields to update"));
  EXPECT_TRUE(server.RequestsTo("PUT", path).empty());
  auto clear = tavix({"issue", "update", "PEL-1", "--description", "", "--output", "table"});
  ASSERT_EQ(clear.code, 0) << clear.err;
  EXPECT_EQ(server.RequestsTo("PUT", path).back().JSONBody(), (Json{{"description", ""}}));
  EXPECT_EQ(clear.out, "KEY    TITLE      STATUS       PRIORITY\nPEL-1  Fix login  in_progress  high\n");
}

// Each of these command lines fails before the issue is touched, so neither a PUT nor a listing of
// issues may reach the server.
TEST_F(IssueCommandTest, ReorderTakesExactlyOneTargetAndStatusChecksFirst) {
  struct Case {
    std::vector<std::string> args;
    const char* errWant;
  };
  const Case cases[] = {
      {{"issue", "reorder", "PEL-1"}, "one of --before, --after, --top, --bottom is required"},
      {{"issue", "reorder", "PEL-1", "--top", "--after", "PEL-2"},
       "only one of --before, --after, --top, --bottom may be given (got --after, --top)"},
      {{"issue", "status", "PEL-1", "closed"}, "status"},
  };
  for (const Case& c : cases) {
    RunResult r = tavix(c.args);
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr(c.errWant));
  }
  EXPECT_TRUE(server.RequestsTo("PUT", std::string("/api/issues/") + kIssue).empty());
  EXPECT_TRUE(server.RequestsTo("GET", "/api/issues").empty());
}

// Missing required flags and wrong argument counts are caught while the command line is read, so
// the server's log must still be empty at the end.
TEST_F(IssueCommandTest, FrameworkChecksComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* errWant;
  };
  // Presence is what counts for a required flag: --summary with an empty value satisfies it, so
  // the second case complains about deliverable-id alone. When several are missing, one message
  // names them together.
  const Case cases[] = {
      {{"issue", "workflow", "handoff", "PEL-1"}, "required flag(s) \"deliverable-id\", \"summary\" not set"},
      {{"issue", "workflow", "handoff", "PEL-1", "--summary", ""}, "required flag(s) \"deliverable-id\" not set"},
      {{"issue", "workflow", "dependency", "request", "PEL-1", "--target", "PEL-2"},
       "required flag(s) \"source\" not set"},
      {{"issue", "workflow", "complete", "PEL-1"}, "required flag(s) \"submissions-file\" not set"},
      {{"issue", "attachment", "replace", "PEL-1", "a1"}, "required flag(s) \"file\" not set"},
      {{"issue", "attachment", "remove", "PEL-1"}, "requires at least 2 arg(s), only received 1"},
      {{"issue", "search"}, "accepts 1 arg(s), received 0"},
      {{"issue", "runs"}, "accepts 1 arg, received 0"},
  };
  for (const Case& c : cases) {
    RunResult r = tavix(c.args);
    EXPECT_EQ(r.code, 1) << c.args[2];
    EXPECT_THAT(r.err, HasSubstr(c.errWant));
  }
  // Named when it fails: a request of these commands, or another process's stray one.
  for (const testsupport::RecordedRequest& req : server.Requests()) {
    ADD_FAILURE() << "request " << req.method << " " << req.target << " from " << req.remote_addr
                  << " (client \"" << req.Header("X-Client-Platform") << "\")";
  }
}

TEST_F(IssueCommandTest, NewSubcommandsReadTheirFlags) {
  const std::string issuePath = std::string("/api/issues/") + kIssue;
  // The first pin is created and the second meets a 409, which the command treats as already done:
  // it still exits with 0, and only the wording on stderr changes.
  server.OnSequence("POST", "/api/pins", {Reply::JSON(201, {{"item_id", kIssue}}), Reply::JSON(409, {{"error", "dup"}})});
  for (const char* want : {"Pinned issue PEL-1.\n", "Issue PEL-1 is already pinned.\n"}) {
    RunResult r = tavix({"issue", "pin", "PEL-1", "--output", "table"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
  }

  // The handoff needs this context because the submission path contains the workflow id wf, which
  // the command line does not give.
  server.On("GET", issuePath + "/workflow-context",
            Reply::JSON(200, {{"available", true}, {"workflow", {{"id", "wf"}, {"version", 2}}}}));
  server.On("POST", "/api/workflows/wf/deliverables/d1/submissions", Reply::JSON(200, {{"ok", true}}));
  // References may be separated by commas or given by repeating the flag; both forms end up in one
  // list in the order typed.
  RunResult handoff = tavix({"issue", "workflow", "handoff", "PEL-1", "--deliverable-id", "d1", "--summary",
                             "done", "--reference", "a,b", "--reference", "c"});
  ASSERT_EQ(handoff.code, 0) << handoff.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/workflows/wf/deliverables/d1/submissions").back().JSONBody(),
            (Json{{"summary", "done"}, {"references", {"a", "b", "c"}}}));

  // This route takes the reference as typed, PEL-1, and not the UUID that the metadata and comment
  // paths use.
  server.On("POST", "/api/issues/PEL-1/clear-history", Reply::JSON(200, {{"comments_deleted", 1}, {"tasks_deleted", 0}}));
  RunResult clear = tavix({"issue", "clear-history", "PEL-1", "--comments=false", "--output", "table"});
  ASSERT_EQ(clear.code, 0) << clear.err;
  // The numbers are those of the server's reply, which says one comment even though this request
  // asks to keep comments.
  EXPECT_EQ(clear.out, "Cleared: 1 comments, 0 task runs\n");
  EXPECT_EQ(server.RequestsTo("POST", "/api/issues/PEL-1/clear-history").back().body,
            R"({"clear_comments":false,"clear_tasks":true})");

  server.On("GET", "/api/issues/search", Reply::JSON(200, {{"issues", Json::array()}}));
  // A limit of 0 is left out of the query, and the space in the search text becomes a plus sign.
  RunResult search = tavix({"issue", "search", "login bug", "--limit", "0", "--include-closed"});
  ASSERT_EQ(search.code, 0) << search.err;
  EXPECT_EQ(server.RequestsTo("GET", "/api/issues/search").back().raw_query, "include_closed=true&q=login+bug");

  // The reply gives a path without a host, so the download goes to the same server. Only the last
  // part of filename is used: ../r.txt is saved as r.txt inside dl.
  server.On("GET", "/api/attachments/att-1",
            Reply::JSON(200, {{"id", "att-1"}, {"download_url", "/files/att-1"}, {"filename", "../r.txt"}}));
  server.On("GET", "/files/att-1", Reply::Text(200, "bytes"));
  MkdirAll(work + "/dl", 0755);
  RunResult dl = tavix({"attachment", "download", "att-1", "-o", "dl"});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_EQ(dl.err, "Downloaded: " + work + "/dl/r.txt\n");
  EXPECT_EQ(*ReadFile(work + "/dl/r.txt"), "bytes");
}

}  // namespace
}  // namespace tavix::cmd
