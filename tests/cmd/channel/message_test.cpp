/*
 * Runs the channel message and thread commands against a fake HTTP server and checks the requests
 * they send, the text they print and the errors they return. The fixture registers the answers for
 * posting and replying, and each test adds the routes it needs before it runs a command. A command
 * gets its environment from taskEnv(), so vars, stdin and work files are set before that call.
 * After a run the tests compare the last recorded request with the expected target and body, and
 * out or err with the expected text, which holds the latest run's output alone.
 */
#include "cmd/channel/message.h"

#include <gmock/gmock.h>

#include "base/strings.h"
#include "cli/channel_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChannelKit;
using testing::kChannelUUID;
using testsupport::Reply;

const std::string kCh = kChannelUUID;
const std::string kMessages = "/api/channels/" + kCh + "/messages";

class ChannelMessageTest : public ChannelKit {
 protected:
  ChannelMessageTest() {
    server.On("POST", kMessages, Reply::JSON(201, {{"id", "m-9"}, {"content", "posted <ok>"}}));
    server.On("POST", kMessages + "/m-1/reply", Reply::JSON(201, {{"id", "m-10"}}));
  }

  // Empty text counts as no inline content: callers pass "" and then set stdin, a file or
  // attachments without meeting the mutual exclusion error.
  ChannelMessageOptions inlineMessage(std::string text) {
    ChannelMessageOptions o;
    o.ChannelID = kCh;
    o.Content.inlineText = std::move(text);
    return o;
  }

  // Picks out message posts by path prefix, because an upload is a POST too and would otherwise be
  // counted. The prefix also matches replies, which lie below the same path.
  std::vector<std::string> posts() {
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) {
      if (r.method == "POST" && HasPrefix(r.path, kMessages)) bodies.push_back(r.body);
    }
    return bodies;
  }
};

TEST_F(ChannelMessageTest, ListTable) {
  // Sixty bytes is the widest content the table prints whole. One byte more is cut to 57 bytes
  // plus "...", which makes 60 again.
  const std::string sixty(60, 'x');
  // The rows cover the lenient decoding. A reply_count of 2.7 is cut to 2, while a missing one or
  // the string "3" prints 0. The entry 42 is not an object and gets no row. The last content has
  // 56 + 2 * 3 = 62 bytes, so it is shortened, and as byte 57 lies inside the first euro sign the
  // cut moves back to 56.
  server.On("GET", kMessages, Reply::JSON(200, {{"messages", Json::array({
      Json{{"id", "0123456789abcdef"}, {"author_type", "agent"}, {"content", sixty}, {"reply_count", 2.7},
           {"created_at", "2024-05-01T09:30:00.123Z"}},
      Json{{"id", "m-2"}, {"author_type", "member"}, {"content", sixty + "y"}, {"created_at", "2024"}},
      Json(42),
      // 56 ASCII bytes and a three-byte character across the 57-byte cut.
      Json{{"id", "m-3"}, {"author_type", "member"}, {"content", std::string(56, 'z') + "€€"},
           {"reply_count", "3"}, {"created_at", nullptr}}})}}));
  ASSERT_FALSE(runChannelMessageList(taskEnv(), {kCh, "table", false}));
  EXPECT_EQ(server.Requests().back().target, kMessages);
  // CONTENT is 7 wide, so 55 spaces fill the 60-wide column and its gap of two. The cut m-3
  // content is 56 + 3 = 59 wide and gets one more space of padding. Ids are cut to 8 characters
  // and times to 19, which drops the fraction and the zone, and a null time prints empty.
  EXPECT_EQ(out.str(),
            "ID        AUTHOR  CONTENT" + std::string(55, ' ') + "REPLIES  CREATED\n"
            "01234567  agent   " + sixty + "  2        2024-05-01T09:30:00\n"
            "m-2       member  " + std::string(57, 'x') + "...  0        2024\n"
            "m-3       member  " + std::string(56, 'z') + "...   0        \n");

  // Any output other than "json" exactly is the table.
  ASSERT_FALSE(runChannelMessageList(taskEnv(), {kCh, "JSON", true}));
  // With the last option true the id is printed whole: 16 characters and a gap of two put AUTHOR
  // at column 18.
  EXPECT_THAT(out.str(), StartsWith("ID                AUTHOR"));
  ASSERT_FALSE(runChannelMessageList(taskEnv(), {kCh, "json", false}));
  EXPECT_THAT(out.str(), StartsWith("{\n  \"messages\": [\n    {\n      \"author_type\": \"agent\""));
}

TEST_F(ChannelMessageTest, SendAndReplyBodies) {
  struct Case {
    const char* name;
    std::function<Error(const CommandEnv&)> run;
    std::string target;
    std::string body;
  };
  // This holds a backslash and an n, then a real newline at the end. Unlike inline text, stdin
  // keeps the escape undecoded, and just the final newline is dropped before posting.
  setStdin("line\\n two\n");
  // The task id is set for the whole table, yet client_message_id appears in the --final case
  // alone. The spaces around it must reach the server unchanged.
  vars = {{"TAVIX_TASK_ID", "  t-1  "}};
  writeWorkFile("answer.md", "from a file\n");
  for (const Case& c : std::vector<Case>{
           {"inline escapes decoded", [&](const CommandEnv& e) { return runChannelMessageSend(e, inlineMessage("a\\nb\\\\n")); },
            kMessages, R"({"content":"a\nb\\n"})"},
           {"stdin as it is",
            [&](const CommandEnv& e) {
              ChannelMessageOptions o = inlineMessage("");
              o.Content.fromStdin = true;
              return runChannelMessageSend(e, o);
            },
            kMessages, R"({"content":"line\\n two"})"},
           {"final from a file, the task id untrimmed",
            [&](const CommandEnv& e) {
              ChannelMessageOptions o = inlineMessage("");
              o.Content.file = "answer.md";
              o.Final = true;
              return runChannelMessageSend(e, o);
            },
            kMessages, R"({"content":"from a file","final":true,"client_message_id":"  t-1  "})"},
           {"reply", [&](const CommandEnv& e) {
              ChannelMessageOptions o = inlineMessage("ok");
              o.MessageID = "m-1";
              return runChannelMessageReply(e, o);
            },
            kMessages + "/m-1/reply", R"({"content":"ok"})"},
       }) {
    SCOPED_TRACE(c.name);
    Error failure = c.run(taskEnv());
    ASSERT_FALSE(failure) << failure.Message();
    EXPECT_EQ(server.Requests().back().target, c.target);
    EXPECT_EQ(server.Requests().back().body, c.body);
  }
  // The reply case runs last, so its answer is what remains in out.
  EXPECT_EQ(out.str(), "{\n  \"id\": \"m-10\"\n}\n");
  ASSERT_FALSE(runChannelMessageSend(taskEnv(), inlineMessage("x")));
  EXPECT_EQ(out.str(), "{\n  \"content\": \"posted \\u003cok\\u003e\",\n  \"id\": \"m-9\"\n}\n");
}

TEST_F(ChannelMessageTest, AttachmentsAreUploadedFirstAndTheirIdsPosted) {
  serveUploads();
  writeWorkFile("a.txt", "A");
  writeWorkFile("b.txt", "B");
  ChannelMessageOptions o = inlineMessage("");
  // The URL stands between two files to show that skipping it neither stops the later upload nor
  // leaves a gap in the ids.
  o.Attachments = {"a.txt", "https://example.com/x.png", "b.txt"};
  ASSERT_FALSE(runChannelMessageSend(taskEnv(), o));
  EXPECT_EQ(err.str(), "Skipping --attachment \"https://example.com/x.png\": URLs are not supported here, only local "
                       "file paths.\n");
  // Empty content is accepted here because uploaded files remain to be delivered. Comparing the
  // whole vector also proves that a single message was posted.
  EXPECT_EQ(posts(), std::vector<std::string>{R"({"content":"","attachment_ids":["att-1","att-2"]})"});
}

TEST_F(ChannelMessageTest, ASecondUploadFailingPostsNothing) {
  int calls = 0;
  // A 501 on initiate sends the client to /api/upload-file, where the handler below can let the
  // first file through and fail the second.
  server.On("POST", "/api/attachments/upload/initiate", Reply::Status(501));
  server.OnHandler("POST", "/api/upload-file", [&calls](const net::ServerRequest&) {
    if (++calls == 2) return net::ServerResponse::Text(500, "disk full");
    net::ServerResponse r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json");
    r.body = R"({"id":"att-1","url":"https://f/att-1"})";
    return r;
  });
  writeWorkFile("a.txt", "A");
  writeWorkFile("b.txt", "B");
  ChannelMessageOptions o = inlineMessage("see files");
  o.Attachments = {"a.txt", "b.txt"};
  Error failure = runChannelMessageSend(taskEnv(), o);
  EXPECT_THAT(failure.Message(), StartsWith("upload attachment b.txt: "));
  EXPECT_EQ(calls, 2);
  // The first file is already uploaded at this point, but a message with part of its attachments
  // must not appear in the channel.
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(ChannelMessageTest, RefusalsBeforeAnyRequest) {
  // The file really exists, so the cases that name it are refused for their flags and not for a
  // missing file.
  writeWorkFile("a.txt", "A");
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::function<void(ChannelMessageOptions&)> set;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing at all", {}, [](ChannelMessageOptions&) {},
            "--content, --content-stdin, --content-file, or --attachment is required"},
           {"two content sources", {}, [](ChannelMessageOptions& o) {
              o.Content.inlineText = "x";
              o.Content.file = "a.txt";
            },
            "--content, --content-stdin, and --content-file are mutually exclusive"},
           // Every attachment is a URL and is skipped: an empty message would be
           // posted, and with --final complete the task with nothing delivered.
           {"only URL attachments", {{"TAVIX_TASK_ID", "t-1"}}, [](ChannelMessageOptions& o) {
              o.Attachments = {"https://example.com/a.png"};
              o.Final = true;
            },
            "--content, --content-stdin, --content-file, or --attachment is required (URL attachments are skipped, "
            "so nothing was left to post)"},
           {"final outside a task", {}, [](ChannelMessageOptions& o) {
              o.Content.inlineText = "x";
              o.Attachments = {"a.txt"};
              o.Final = true;
            },
            "--final requires TAVIX_TASK_ID in an agent task context"},
           {"final with a blank task id", {{"TAVIX_TASK_ID", "  "}}, [](ChannelMessageOptions& o) {
              o.Content.inlineText = "x";
              o.Final = true;
            },
            "--final requires TAVIX_TASK_ID in an agent task context"},
           {"attachment outside the work directory", {}, [](ChannelMessageOptions& o) {
              o.Attachments = {"/etc/hostname"};
            },
            "--attachment path \"/etc/hostname\" resolves outside the current working directory"},
       }) {
    SCOPED_TRACE(c.name);
    // Replacing the whole map keeps the task id of one case from reaching the next, where "final
    // outside a task" depends on its absence.
    vars = c.vars;
    ChannelMessageOptions o;
    o.ChannelID = kCh;
    c.set(o);
    EXPECT_THAT(runChannelMessageSend(taskEnv(), o).Message(), StartsWith(c.message));
    EXPECT_EQ(out.str(), "");
  }
  // Checked once after the loop, this covers all the cases: even "final outside a task", which has
  // a valid attachment, is refused before the upload starts.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ChannelMessageTest, Threads) {
  const std::string threads = "/api/channels/" + kCh + "/threads";
  // The counts follow the message list: 1.9 is cut to 1 and missing ones print 0. The ten-digit id
  // is cut to 8 characters, prefix included, which gives t-012345.
  server.On("GET", threads, Reply::JSON(200, {{"threads", Json::array({
      Json{{"id", "t-0123456789"}, {"title", "Plan"}, {"message_count", 3}, {"issue_count", 1.9},
           {"last_message_at", "2024-05-01T09:30:00Z"}},
      Json{{"id", "t-2"}, {"title", "Empty"}}})}}));
  ASSERT_FALSE(runChannelThreadList(taskEnv(), {kCh, "table", false}));
  EXPECT_EQ(out.str(),
            "ID        TITLE  MESSAGES  ISSUES  LAST ACTIVITY\n"
            "t-012345  Plan   3         1       2024-05-01T09:30:00\n"
            "t-2       Empty  0         0       \n");
  ASSERT_FALSE(runChannelThreadList(taskEnv(), {kCh, "json", false}));
  // JSON output is the bare array, without the "threads" wrapper that the server sends.
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"id\": \"t-0123456789\""));
  // Registering the route again replaces its answer. With no "threads" key at all the command
  // succeeds and prints null, not an empty array.
  server.On("GET", threads, Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runChannelThreadList(taskEnv(), {kCh, "json", false}));
  EXPECT_EQ(out.str(), "null\n");

  server.On("POST", threads, Reply::JSON(201, {{"id", "t-3"}}));
  // Thread content is sent as typed, so the backslash and n survive, whereas message send decodes
  // them in inline text. An empty title or content is left out of the body.
  ASSERT_FALSE(runChannelThreadCreate(taskEnv(), {kCh, "", "keep \\n as typed"}));
  EXPECT_EQ(server.Requests().back().body, R"({"content":"keep \\n as typed"})");
  EXPECT_EQ(out.str(), "{\n  \"id\": \"t-3\"\n}\n");
  ASSERT_FALSE(runChannelThreadCreate(taskEnv(), {kCh, "Title", ""}));
  EXPECT_EQ(server.Requests().back().body, R"({"title":"Title"})");
  // The count is taken first because earlier calls have filled the log, and an unchanged size
  // shows that the refusal made no request.
  std::size_t before = server.Requests().size();
  EXPECT_EQ(runChannelThreadCreate(taskEnv(), {kCh, "", ""}).Message(), "provide --title and/or --content");
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(ChannelMessageTest, FailuresAreWrappedAndIdsEscaped) {
  // The empty method matches both the GET and the POST requests below. The targets in the table
  // differ from the exact routes of the fixture, so they all land on this 404.
  server.On("", "/api/channels/*", Reply::JSON(404, {{"error", "channel not found"}}));
  struct Case {
    const char* name;
    std::function<Error(const CommandEnv&)> run;
    std::string target;
    std::string prefix;
  };
  // An id must stay one path segment. Spaces, slashes and question marks are percent-encoded, and
  // an id of just ".." has its dots encoded as well, while in "../../x" encoding the slashes is
  // enough.
  for (const Case& c : std::vector<Case>{
           {"list", [](const CommandEnv& e) { return runChannelMessageList(e, {"a b", "table", false}); },
            "/api/channels/a%20b/messages", "list messages: "},
           {"send", [&](const CommandEnv& e) {
              ChannelMessageOptions o = inlineMessage("x");
              o.ChannelID = "..";
              return runChannelMessageSend(e, o);
            },
            "/api/channels/%2E%2E/messages", "send message: "},
           {"reply", [&](const CommandEnv& e) {
              ChannelMessageOptions o = inlineMessage("x");
              o.MessageID = "../../x";
              return runChannelMessageReply(e, o);
            },
            kMessages + "/..%2F..%2Fx/reply", "reply: "},
           {"thread list", [](const CommandEnv& e) { return runChannelThreadList(e, {"c/1", "table", false}); },
            "/api/channels/c%2F1/threads", "list threads: "},
           {"thread create", [](const CommandEnv& e) { return runChannelThreadCreate(e, {"c?1", "t", ""}); },
            "/api/channels/c%3F1/threads", "create thread: "},
       }) {
    SCOPED_TRACE(c.name);
    Error failure = c.run(taskEnv());
    EXPECT_THAT(failure.Message(), StartsWith(c.prefix));
    EXPECT_THAT(failure.Message(), HasSubstr("returned 404"));
    // A 404 from the server must still be recognisable through the added prefix, since the exit
    // code 4 is derived from the wrapped error.
    EXPECT_EQ(ExitCodeFor(failure), 4);
    EXPECT_EQ(server.Requests().back().target, c.target);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace tavix::cli
