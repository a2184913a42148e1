/*
 * Checks the chat history and thread commands against a fake HTTP server: the query they build,
 * the table or JSON they print, and the errors they return. The fixture serves one history and one
 * thread, and later parts of a test register the same route again to replace the answer. No
 * conversation is passed by the caller, as the request headers taken from the environment identify
 * the task.
 */
#include "cmd/chat/read.h"

#include <gmock/gmock.h>

#include "cli/channel_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::ChannelKit;
using testsupport::Reply;

class ChatReadTest : public ChannelKit {
 protected:
  ChatReadTest() {
    server.On("GET", "/api/chat/history", Reply::JSON(200, history()));
    server.On("GET", "/api/chat/thread", Reply::JSON(200, {{"messages", Json::array({
        Json{{"ts", "1700000000.1"}, {"role", "user"}, {"author", "Ann"}, {"text", "hi"}}})}}));
  }

  // Shared by the server's answer and the JSON comparison in Output. It mixes in a numeric ts,
  // reply counts of several types and an entry that is no object, which the table has to cope with
  // and JSON has to pass through.
  static Json history() {
    return {{"next_cursor", "c-2"}, {"messages", Json::array({
        Json{{"ts", 1700000000}, {"role", "user"}, {"author", "Ann"}, {"thread_id", "th-1"}, {"reply_count", 3.9},
             {"text", "two\nlines"}},
        Json{{"ts", "t2"}, {"role", "assistant"}, {"author", "Bot"}, {"reply_count", 0}, {"text", "ok"}},
        Json("skipped"),
        Json{{"ts", "t3"}, {"role", "user"}, {"author", "Cy"}, {"reply_count", "4"}, {"text", "x"}}})}};
  }
};

TEST_F(ChatReadTest, Queries) {
  struct Case {
    std::function<Error(const CommandEnv&)> run;
    std::string target;
  };
  // Empty strings and limits of 0 or -1 are left out of the query. The parameters come in
  // alphabetical order, a space is written as + and the slash in the thread id as %2F.
  for (const Case& c : std::vector<Case>{
           {[](const CommandEnv& e) { return runChatHistory(e, {}); }, "/api/chat/history"},
           {[](const CommandEnv& e) { return runChatHistory(e, {"", 50, "cur sor", "json"}); },
            "/api/chat/history?before=cur+sor&limit=50"},
           {[](const CommandEnv& e) { return runChatThread(e, {"", -1, "", "json"}); }, "/api/chat/thread"},
           {[](const CommandEnv& e) { return runChatThread(e, {"th/1", 0, "c", "json"}); },
            "/api/chat/thread?before=c&id=th%2F1"},
       }) {
    ASSERT_FALSE(c.run(taskEnv()));
    EXPECT_EQ(server.Requests().back().target, c.target);
  }
  // The request names no conversation: the task's identity does.
  vars = {{"TAVIX_AGENT_ID", "ag-1"}, {"TAVIX_TASK_ID", "task-1"}};
  // The environment has to be built anew after vars changes, so that the two ids reach the
  // headers.
  ASSERT_FALSE(runChatHistory(taskEnv(), {}));
  EXPECT_EQ(server.Requests().back().Header("X-Task-ID"), "task-1");
  EXPECT_EQ(server.Requests().back().Header("X-Agent-ID"), "ag-1");
}

TEST_F(ChatReadTest, Output) {
  ASSERT_FALSE(runChatHistory(taskEnv(), {"", 0, "", "table"}));
  // The numeric ts prints in short floating-point form, while string ones print as they are. A
  // count of 3.9 is cut to 3, but 0 and the string "4" leave the cell blank. The entry "skipped"
  // gets no row.
  EXPECT_EQ(out.str(),
            // The text's line break prints escaped: the row stays one row.
            "TS       ROLE       AUTHOR  THREAD_ID  REPLIES  TEXT\n"
            "1.7e+09  user       Ann     th-1       3        two\\x0alines\n"
            "t2       assistant  Bot                         ok\n"
            "t3       user       Cy                          x\n");
  ASSERT_FALSE(runChatThread(taskEnv(), {"", 0, "", "table"}));
  EXPECT_EQ(out.str(), "TS            ROLE  AUTHOR  TEXT\n1700000000.1  user  Ann     hi\n");
  // Here "table" must match exactly and any of these other values gives JSON, the reverse of the
  // channel message list. The whole answer is printed, with next_cursor and the non-object entry.
  for (const char* other : {"json", "TABLE", "yaml"}) {
    ASSERT_FALSE(runChatHistory(taskEnv(), {"", 0, "", other}));
    EXPECT_EQ(Json::parse(out.str()), history()) << other;
  }

  // With a note and no messages the table is replaced by the note itself, while JSON keeps both
  // keys.
  server.On("GET", "/api/chat/history", Reply::JSON(200, {{"note", "Not a chat task."}, {"messages", Json::array()}}));
  ASSERT_FALSE(runChatHistory(taskEnv(), {"", 0, "", "table"}));
  EXPECT_EQ(out.str(), "Not a chat task.\n");
  ASSERT_FALSE(runChatHistory(taskEnv(), {}));
  EXPECT_THAT(out.str(), StartsWith("{\n  \"messages\": [],\n  \"note\": \"Not a chat task.\"\n}"));

  // An empty note does not count as one, and missing messages are treated as none, so the header
  // is printed alone.
  server.On("GET", "/api/chat/thread", Reply::JSON(200, {{"note", ""}}));
  ASSERT_FALSE(runChatThread(taskEnv(), {"", 0, "", "table"}));
  EXPECT_EQ(out.str(), "TS  ROLE  AUTHOR  TEXT\n");
}

TEST_F(ChatReadTest, Failures) {
  server.On("GET", "/api/chat/thread", Reply::JSON(404, {{"error", "no thread"}}));
  Error failure = runChatThread(taskEnv(), {"th-9", 0, "", "json"});
  EXPECT_THAT(failure.Message(), StartsWith("read chat: "));
  EXPECT_EQ(ExitCodeFor(failure), 4);
  // The thread route must answer with an object. An array fails to decode even with status 200,
  // and the error carries the same prefix as the 404.
  server.On("GET", "/api/chat/thread", Reply::JSON(200, Json::array()));
  EXPECT_THAT(runChatThread(taskEnv(), {}).Message(), StartsWith("read chat: json: cannot unmarshal"));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tavix::cli
