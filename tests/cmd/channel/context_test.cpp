#include "cmd/channel/context.h"

#include <gmock/gmock.h>

#include "base/strings.h"
#include "cli/channel_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::ChannelKit;
using testing::kChannelUUID;
using testsupport::Reply;

// kContext and kPrinted are built from this string, so it must stay above them: such globals in
// one file are initialised in the order they are written.
const std::string kCh = kChannelUUID;
const std::string kContext = "/api/channels/" + kCh + "/context";

class ChannelContextTest : public ChannelKit {
 protected:
  ChannelContextTest() {
    server.On("GET", kContext, Reply::JSON(200, {{"channel", {{"id", kCh}}}, {"recent", Json::array()}}));
  }

  ChannelContextOptions opts(std::int64_t recent = 20, std::string message = "", bool replies = false) {
    ChannelContextOptions o;
    o.ChannelID = kCh;
    o.Recent = recent;
    o.Message = std::move(message);
    o.IncludeReplies = replies;
    // The read is stored before recordError is returned, so a failing recorder still leaves an
    // entry in recorded. The callback holds the fixture's this pointer, so the options must not
    // outlive the test.
    o.Record = [this](const std::string& dir, const ChannelContextRead& r) -> Error {
      recorded.push_back(r);
      recordedIn = dir;
      return recordError;
    };
    return o;
  }

  // The blanks around some values are deliberate: the tests expect trimmed ids in the record. An
  // empty threadRoot means the main timeline. The whole variable map is replaced, so nothing is
  // left from an earlier call.
  void channelTask(std::string threadRoot = "") {
    vars = {{"TAVIX_TASK_ID", " task-1 "},     {"TAVIX_CHANNEL_ID", kCh},
            {"TAVIX_WORKSPACE_ID", "w-1 "},     {"TAVIX_CHANNEL_MESSAGE_ID", " m-trigger"},
            {"TAVIX_CHANNEL_THREAD_ROOT_ID", threadRoot}};
  }

  std::vector<ChannelContextRead> recorded;
  std::string recordedIn;
  // A default Error means success; a test sets this to make recording fail.
  Error recordError;
};

const std::string kPrinted = "{\n  \"channel\": {\n    \"id\": \"" + kCh + "\"\n  },\n  \"recent\": []\n}\n";

TEST_F(ChannelContextTest, QueryAndOutputOutsideATask) {
  struct Case {
    ChannelContextOptions o;
    std::string query;
  };
  // An empty message and a false replies flag are left out of the query, while recent is sent even
  // when 0 or negative. Values are form-encoded: "a b&c" becomes a+b%26c, so the ampersand cannot
  // start a new parameter.
  for (const Case& c : std::vector<Case>{{opts(), "recent=20"},
                                         {opts(0, "m-1", true), "include-replies=true&message=m-1&recent=0"},
                                         {opts(-3, "a b&c"), "message=a+b%26c&recent=-3"}}) {
    ASSERT_FALSE(runChannelContext(taskEnv(), c.o));
    EXPECT_EQ(server.Requests().back().target, kContext + "?" + c.query);
    EXPECT_EQ(out.str(), kPrinted);
  }
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(err.str(), "");
}

// The context has no table form: asking for one fails before any request instead of
// printing JSON as if it were one.
TEST_F(ChannelContextTest, OnlyJSONIsPrinted) {
  for (const char* output : {"table", "text"}) {
    ChannelContextOptions o = opts();
    o.Output = output;
    Error e = runChannelContext(taskEnv(), o);
    ASSERT_TRUE(e) << output;
    EXPECT_EQ(e.Message(), std::string("unsupported output format \"") + output +
                               "\" (channel context prints json only)");
    EXPECT_EQ(ExitCodeFor(e), ExitValidation);
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(ChannelContextTest, InsideTheTaskTheReadIsRecorded) {
  struct Case {
    const char* name;
    std::string threadRoot;
    ChannelContextOptions o;
    std::string readMessage;
  };
  // The message recorded as read is --message if given, else the thread root, else the trigger
  // message. In the last case m-other wins over m-root, and its blanks are trimmed.
  for (const Case& c : std::vector<Case>{
           {"main timeline", "", opts(20, "m-trigger", true), "m-trigger"},
           {"main timeline without --message", "", opts(20, "", true), "m-trigger"},
           {"thread", " m-root ", opts(0, "", true), "m-root"},
           {"explicit message wins", "m-root", opts(5, " m-other "), "m-other"},
       }) {
    SCOPED_TRACE(c.name);
    channelTask(c.threadRoot);
    recorded.clear();
    ASSERT_FALSE(runChannelContext(taskEnv("flag-workspace"), c.o));
    ASSERT_EQ(recorded.size(), 1u);
    const ChannelContextRead& r = recorded[0];
    EXPECT_EQ(recordedIn, work);
    EXPECT_EQ(r.TaskID, "task-1");
    EXPECT_EQ(r.WorkspaceID, "w-1");  // the task's, not the client's
    EXPECT_EQ(r.ChannelID, kCh);
    EXPECT_EQ(r.TriggerMessageID, "m-trigger");
    EXPECT_EQ(r.ReadMessageID, c.readMessage);
    EXPECT_EQ(r.ThreadRootMessageID, TrimSpace(c.threadRoot));
    EXPECT_EQ(r.IncludeReplies, c.o.IncludeReplies);
    EXPECT_EQ(r.Recent, c.o.Recent);
    EXPECT_EQ(out.str(), kPrinted);
  }
  // The thread case sent no message parameter.
  EXPECT_EQ(server.Requests()[2].target, kContext + "?include-replies=true&recent=0");
}

TEST_F(ChannelContextTest, AnotherChannelIsReadButNotRecorded) {
  channelTask();
  const std::string other = "dddddddd-1111-2222-3333-444444444444";
  server.On("GET", "/api/channels/" + other + "/context", Reply::JSON(200, Json::object()));
  ChannelContextOptions o = opts(20, "", true);
  o.ChannelID = other;
  // Reading a channel other than the task's is allowed: the run succeeds and prints, and the error
  // stream notes that nothing was recorded.
  ASSERT_FALSE(runChannelContext(taskEnv(), o));
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(out.str(), "{}\n");
  EXPECT_EQ(err.str(), "Note: channel " + other + " is not this task's channel " + kCh +
                           "; the context read was not recorded.\n");
  // The same id typed in capitals and with blanks is the task's channel.
  o.ChannelID = " " + ToUpper(kCh) + " ";
  // The catch-all answers whatever path the oddly typed id leads to, so the test is only about the
  // comparison with the task's channel.
  server.On("GET", "*", Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runChannelContext(taskEnv(), o));
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(ChannelContextTest, FailuresPrintNothing) {
  channelTask();
  recordError = NewError("channel context read marker requires workdir, task, workspace, channel, trigger message, "
                         "and read message");
  Error failure = runChannelContext(taskEnv(), opts());
  EXPECT_EQ(failure.Message(), "record channel context read: " + recordError.Message());
  EXPECT_EQ(out.str(), "");

  CommandEnv noDir = taskEnv();
  // recordError is still set, yet the message is about the directory, so a missing work directory
  // is reported before the recorder's answer matters.
  noDir.workDir = "";
  EXPECT_EQ(runChannelContext(noDir, opts()).Message(), "get working directory for context marker: unknown");

  // The failed recording above left an entry behind. Without this, the check that a refused fetch
  // records nothing would see the old one.
  recorded.clear();
  server.On("GET", kContext, Reply::JSON(403, {{"error", "not a member"}}));
  failure = runChannelContext(taskEnv(), opts());
  EXPECT_THAT(failure.Message(), StartsWith("get context: "));
  EXPECT_EQ(ExitCodeFor(failure), 3);
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tavix::cli
