// `tavix channel ...` and `tavix chat ...` typed as a user or an agent types them: the
// real command tree, flags and error printing, against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RunResult;
using testsupport::FakeServer;
using testsupport::Reply;

// The id is spliced unchanged into routes, expected bodies, marker text and table rows. The table
// header in RecordVerbsHonourOutput is padded for its 36 characters, so an id of another length
// needs that expected text changed too.
constexpr const char* kChannel = "cccccccc-1111-2222-3333-444444444444";

// Each test gets a temporary home with a work directory inside it and a server that already
// answers the channel routes with 200. A test that cares about an answer registers its own route
// over these defaults, and one that only checks the request can leave them alone.
class ChannelCommandTest : public ::testing::Test {
 protected:
  ChannelCommandTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
    // The empty method stands for whichever method the command uses: GET, POST and PATCH requests
    // in the tests below are all answered from here. The star also covers deeper paths, such as a
    // reply under messages/m-1.
    server.On("", "/api/channels/*", Reply::JSON(200, {{"ok", true}}));
    server.On("", "/api/channels", Reply::JSON(200, {{"channels", Json::array()}}));
    server.On("GET", "/api/chat/thread", Reply::JSON(200, Json::object()));
  }

  // Runs one command line with work as its directory, which is why the tests can pass bare names
  // such as reply.md or a.txt. Without extraEnv the command runs outside a task; channelTaskEnv()
  // puts it inside one.
  RunResult tavix(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    return testing::runAsUser(std::move(args), home.Path(), server.URL(), work, extraEnv);
  }

  // The variables the daemon gives the agent of a channel task on the main timeline.
  static std::vector<std::string> channelTaskEnv() {
    // The workspace w-1 differs on purpose from ws-1, which requests carry outside a task, so a
    // marker that says w-1 must have taken it from these variables.
    return {"TAVIX_TOKEN=tvt_task",          "TAVIX_AGENT_ID=ag-1",
            "TAVIX_TASK_ID=task-1",          "TAVIX_WORKSPACE_ID=w-1",
            std::string("TAVIX_CHANNEL_ID=") + kChannel, "TAVIX_CHANNEL_MESSAGE_ID=m-1"};
  }

  // The marker sits under the command's working directory, not under the home directory itself. It
  // is a path only; the file exists once a context read inside the task has been recorded.
  std::string marker() const { return JoinPath(work, ".tavix/channel-context-read.json"); }

  testsupport::TempHome home;
  std::string work;
  FakeServer server;
};

TEST_F(ChannelCommandTest, TheGroupsAreListedAndRun) {
  RunResult help = tavix({"--help"});
  ASSERT_EQ(help.code, 0);
  // The column width follows the longest name in the group.
  EXPECT_THAT(help.out, ContainsRegex("\n  channel: +Work with channels"));
  EXPECT_THAT(help.out, ContainsRegex("\n  chat: +Work with"));
  RunResult channel = tavix({"channel"});
  EXPECT_EQ(channel.code, 0) << channel.err;
  // Here the colon follows the name directly, so the search for two blanks, the name and a colon
  // tells "pin" from "pins" and "archive" from "unarchive".
  for (const char* sub : {"archive", "context", "create", "list", "member", "message", "pin", "pins", "thread",
                          "unarchive", "unpin", "update"}) {
    EXPECT_THAT(channel.out, HasSubstr("  " + std::string(sub) + ":")) << sub;
  }
  RunResult chat = tavix({"chat"});
  EXPECT_THAT(chat.out, HasSubstr("  history:"));
  EXPECT_THAT(chat.out, HasSubstr("  thread:"));
}

// Each case runs one command and compares the last request the server saw, method and target
// joined by a blank, along with the raw body. The comparison is on text, so the order of query
// parameters and of JSON keys is part of what is fixed here.
TEST_F(ChannelCommandTest, FlagsReachTheRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
    std::string body;
  };
  const std::string ch = kChannel;
  // The file ends with a newline but the expected reply body does not, so this also checks that
  // the final newline is dropped when content is read from a file.
  std::ofstream(JoinPath(work, "reply.md")) << "Done: see the plan\n";
  // Query parameters come out sorted by name, not in typed order: "--limit 5 --before c" on thread
  // th-1 becomes before=c&id=th-1&limit=5. Body keys keep a set order, and create fills in
  // access_mode "open" when no flag gives it. In the thread case the argument is a, backslash, n,
  // b; the body holds the backslash escaped for JSON, so it was not turned into a line break.
  for (const Case& c : std::vector<Case>{
           {{"channel", "list", "--archived", "--full-id"}, "GET /api/channels?archived=true&workspace_id=ws-1", ""},
           {{"channel", "create", "--name", "Ops", "--slug", "", "--description", "Talk"}, "POST /api/channels",
            R"({"name":"Ops","access_mode":"open","description":"Talk","slug":""})"},
           {{"channel", "update", ch, "--slug="}, "PATCH /api/channels/" + ch, R"({"slug":""})"},
           {{"channel", "member", "add", ch, "--user-id", "u-1", "--role", "owner"},
            "POST /api/channels/" + ch + "/members", R"({"user_id":"u-1","role":"owner"})"},
           {{"channel", "message", "reply", ch, "m-1", "--content-file", "reply.md"},
            "POST /api/channels/" + ch + "/messages/m-1/reply", R"({"content":"Done: see the plan"})"},
           {{"channel", "thread", "create", ch, "--title", "T", "--content", "a\\nb"},
            "POST /api/channels/" + ch + "/threads", R"({"title":"T","content":"a\\nb"})"},
           {{"channel", "context", ch, "--message", "m-1", "--include-replies", "--recent", "0"},
            "GET /api/channels/" + ch + "/context?include-replies=true&message=m-1&recent=0", ""},
           {{"chat", "thread", "th-1", "--limit", "5", "--before", "c"}, "GET /api/chat/thread?before=c&id=th-1&limit=5",
            ""},
       }) {
    RunResult r = tavix(c.args);
    EXPECT_EQ(r.code, 0) << c.request << ": " << r.err;
    // Stops the test here when nothing was sent, because back() on an empty list is undefined.
    ASSERT_FALSE(server.Requests().empty());
    const auto last = server.Requests().back();
    EXPECT_EQ(last.method + " " + last.target, c.request);
    EXPECT_EQ(last.body, c.body) << c.request;
  }
}

TEST_F(ChannelCommandTest, SendWithAttachmentsAndFinal) {
  // With initiate answering 501, the attachment ids expected below can only come from the
  // /api/upload-file handler, so the test covers the fall back to the direct upload.
  server.On("POST", "/api/attachments/upload/initiate", Reply::Status(501));
  // Counts uploads so that each gets its own id: the first file becomes att-1, the second att-2.
  // The handler holds it by reference, so uploads must finish before the test body returns.
  int n = 0;
  server.OnHandler("POST", "/api/upload-file", [&n](const net::ServerRequest&) {
    net::ServerResponse r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json");
    r.body = "{\"id\":\"att-" + std::to_string(++n) + "\",\"url\":\"https://f/x\"}";
    return r;
  });
  std::ofstream(JoinPath(work, "a.txt")) << "A";
  std::ofstream(JoinPath(work, "b.txt")) << "B";
  std::string route = std::string("/api/channels/") + kChannel + "/messages";
  // One --attachment value with a comma names two files. Both are uploaded before the message is
  // posted, since the message body has to carry their ids, in the order given. With --final inside
  // a task, the task id is also sent as client_message_id.
  RunResult r = tavix({"channel", "message", "send", kChannel, "--content", "Here", "--attachment", "a.txt,b.txt",
                       "--final"},
                      channelTaskEnv());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("POST", route).back().body,
            R"({"content":"Here","final":true,"client_message_id":"task-1","attachment_ids":["att-1","att-2"]})");
  EXPECT_EQ(server.RequestsTo("POST", route).back().Header("X-Task-ID"), "task-1");

  // Only a URL: refused before anything reaches the server.
  std::size_t before = server.Requests().size();
  // The link is skipped with a note, not uploaded, and no --content was given, so the message
  // would be empty. That makes it an error with exit code 1, not an empty final post.
  RunResult url = tavix({"channel", "message", "send", kChannel, "--attachment", "https://x/y.png", "--final"},
                        channelTaskEnv());
  EXPECT_EQ(url.code, 1);
  EXPECT_THAT(url.err, HasSubstr("Skipping --attachment \"https://x/y.png\""));
  EXPECT_THAT(url.err, HasSubstr("nothing was left to post"));
  EXPECT_EQ(server.Requests().size(), before);
}

// Every verb that prints a record takes --output as given: a row for table, the
// record for json (the default).
TEST_F(ChannelCommandTest, RecordVerbsHonourOutput) {
  // is_archived is true so that the table's last column has a tick to show; with false, the row
  // could not tell a filled column from a missing one.
  const Json channel = {{"id", kChannel}, {"name", "general"}, {"access_mode", "open"}, {"is_archived", true}};
  // These answers take the place of the fixture's catch-all, whose {"ok": true} has none of the
  // fields that the table rows need.
  server.On("PATCH", std::string("/api/channels/") + kChannel, Reply::JSON(200, channel));
  server.On("POST", std::string("/api/channels/") + kChannel + "/archive", Reply::JSON(200, channel));
  server.On("POST", std::string("/api/channels/") + kChannel + "/members",
            Reply::JSON(200, {{"user_id", "u-1"}, {"role", "member"}, {"joined_at", "2024-01-01"}}));
  server.On("POST", std::string("/api/channels/") + kChannel + "/threads", Reply::JSON(200, {{"id", "t-1"}, {"title", "T"}}));
  // Compared byte for byte: columns are as wide as their longest cell plus two blanks, so the
  // 36-character id pushes NAME to the 39th column.
  const std::string channelRow = std::string("ID                                    NAME     ACCESS  ARCHIVED\n") + kChannel +
                                 "  general  open    ✓\n";
  struct Case {
    std::vector<std::string> args;
    std::string table;
  };
  const std::vector<Case> cases = {
      {{"channel", "update", kChannel, "--name", "general"}, channelRow},
      {{"channel", "archive", kChannel}, channelRow},
      {{"channel", "member", "add", kChannel, "--user-id", "u-1"}, "USER_ID  ROLE    JOINED\nu-1      member  2024-01-01\n"},
      {{"channel", "thread", "create", kChannel, "--title", "T"}, "ID   TITLE\nt-1  T\n"},
  };
  for (const Case& c : cases) {
    // The flags are added to a copy, so that c.args can run again below without --output and show
    // the default format.
    std::vector<std::string> table = c.args;
    table.insert(table.end(), {"--output", "table"});
    RunResult r = tavix(table);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.table) << c.args[1];
    RunResult json = tavix(c.args);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test: 0 when the output opens with a brace and a newline, npos otherwise.
    EXPECT_EQ(json.out.rfind("{\n", 0), 0u) << c.args[1] << ": " << json.out;
  }
}

TEST_F(ChannelCommandTest, ArgumentChecksAndExitCodes) {
  // The count message must be the first thing on the error stream and be followed by an empty
  // line, hence StartsWith with two newlines.
  RunResult noArg = tavix({"channel", "update"});
  EXPECT_EQ(noArg.code, 1);
  EXPECT_THAT(noArg.err, StartsWith("Error: accepts 1 arg, received 0\n\n"));
  RunResult reply = tavix({"channel", "message", "reply", kChannel});
  EXPECT_THAT(reply.err, StartsWith("Error: accepts 2 args, received 1\n\n"));
  // history takes no arguments, and its extra word is reported as an unknown command, while the
  // thread case below gets a count message.
  RunResult history = tavix({"chat", "history", "extra"});
  EXPECT_EQ(history.code, 1);
  EXPECT_THAT(history.err, HasSubstr("unknown command \"extra\" for \"tavix chat history\""));
  RunResult thread = tavix({"chat", "thread", "a", "b"});
  EXPECT_EQ(thread.code, 1);
  EXPECT_THAT(thread.err, HasSubstr("accepts at most 1 arg(s), received 2"));
  // Covers all the calls above: wrong arguments are caught before a request is made. It has to
  // stay ahead of the loop, which does send requests.
  EXPECT_TRUE(server.Requests().empty());

  // Maps the answer's status to the exit code that scripts can branch on: 404 gives 4, 401 gives
  // 3, 400 gives 5, and 409 gives the general 1.
  struct Case {
    int status;
    int code;
  };
  for (Case c : {Case{404, 4}, Case{401, 3}, Case{400, 5}, Case{409, 1}}) {
    // Registering the same method and pattern again replaces the previous answer, so each round
    // sees only its own status.
    server.On("", "/api/channels/*", Reply::JSON(c.status, {{"error", "refused"}}));
    RunResult r = tavix({"channel", "message", "list", kChannel});
    EXPECT_EQ(r.code, c.code) << c.status << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ChannelCommandTest, ContextRecordsTheReadForTheDaemon) {
  server.On("GET", std::string("/api/channels/") + kChannel + "/context",
            Reply::JSON(200, {{"channel", {{"id", kChannel}}}}));
  // Run without the task's variables first: once the run below has written the marker, its absence
  // could no longer be checked.
  RunResult outside = tavix({"channel", "context", kChannel});
  ASSERT_EQ(outside.code, 0) << outside.err;
  EXPECT_FALSE(PathExists(marker()));

  RunResult r = tavix({"channel", "context", kChannel, "--message", "m-1", "--include-replies", "--output", "json"},
                      channelTaskEnv());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("{\n  \"channel\": {\n    \"id\": \"") + kChannel + "\"\n  }\n}\n");
  // read_at is the one value not known beforehand. It is read out of the marker, checked only for
  // being present, and put back into the expected text, so that the rest can be compared exactly.
  auto text = ReadFile(marker());
  ASSERT_TRUE(text);
  auto parsed = ParseJSON(*text);
  ASSERT_TRUE(parsed);
  const std::string readAt = parsed->value("read_at", "");
  EXPECT_FALSE(readAt.empty());
  // Fixes key order, two-blank indentation and the lack of a final newline. trigger_message_id
  // comes from the environment, read_message_id from --message, and recent is 20 because no
  // --recent was given.
  EXPECT_EQ(*text, std::string("{\n  \"managed_by\": \"tavix-channel-context\",\n  \"task_id\": \"task-1\",\n"
                               "  \"workspace_id\": \"w-1\",\n  \"channel_id\": \"") +
                       kChannel +
                       "\",\n  \"trigger_message_id\": \"m-1\",\n  \"read_message_id\": \"m-1\",\n"
                       "  \"include_replies\": true,\n  \"recent\": 20,\n  \"read_at\": \"" +
                       readAt + "\"\n}");
  // The mask drops the file type bits from st_mode, leaving the permissions, which must be
  // readable by others but writable by the owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A blank workspace: the marker cannot name the task's workspace.
  std::vector<std::string> blank = channelTaskEnv();
  // The list already holds w-1 for this name; the later entry is the one that takes effect. Its
  // value is a single blank, which counts as missing once trimmed.
  blank.push_back("TAVIX_WORKSPACE_ID= ");
  RunResult noWorkspace = tavix({"channel", "context", kChannel}, blank);
  EXPECT_EQ(noWorkspace.code, 1);
  // A read that could not be recorded prints no context, so the agent does not get the text while
  // the daemon lacks the record.
  EXPECT_EQ(noWorkspace.out, "");
  EXPECT_THAT(noWorkspace.err, HasSubstr("record channel context read: channel context read marker requires workdir, "
                                         "task, workspace, channel, trigger message, and read message"));
  EXPECT_EQ(*ReadFile(marker()), *text);  // the earlier marker stays
}

TEST_F(ChannelCommandTest, ContextRefusesToReplaceWhatIsNotItsMarker) {
  server.On("GET", std::string("/api/channels/") + kChannel + "/context", Reply::JSON(200, Json::object()));
  const std::string dir = JoinPath(work, ".tavix");
  // make puts an obstacle where the marker would go, and message is the part of the error after
  // the shared "record channel context read: " prefix.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"a directory", [&] { MkdirAll(marker(), 0755); }, "existing channel context read marker is not a regular file"},
           {"a symbolic link",
            [&] {
              // The link's target holds the right managed_by value, so the refusal must come from
              // the path being a link and not from its content.
              std::ofstream(home.Join("elsewhere.json")) << R"({"managed_by":"tavix-channel-context"})";
              MkdirAll(dir, 0755);
              ::symlink(home.Join("elsewhere.json").c_str(), marker().c_str());
            },
            "existing channel context read marker is not a regular file"},
           {"another writer's file",
            [&] {
              MkdirAll(dir, 0755);
              // This one is a regular file, so it passes the file type check and is refused for
              // its managed_by value, with a different message.
              std::ofstream(marker()) << R"({"managed_by":"someone-else"})";
            },
            "foreign or malformed channel context read marker at"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the previous round's obstacle. remove_all deletes a symbolic link itself and not what
    // it points to, so elsewhere.json is still there for the last check. In the first round there
    // is nothing to delete, which is no error.
    std::filesystem::remove_all(dir);
    c.make();
    RunResult r = tavix({"channel", "context", kChannel, "--include-replies"}, channelTaskEnv());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("record channel context read: " + c.message));
  }
  // The link was not written through: its target still has exactly the text it was made with.
  EXPECT_EQ(*ReadFile(home.Join("elsewhere.json")), R"({"managed_by":"tavix-channel-context"})");
}

}  // namespace
}  // namespace tavix::cmd
