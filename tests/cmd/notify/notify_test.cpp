// `tavix notify ...` as a user types it: flags, argument checks and exit codes.
#include <gmock/gmock.h>

#include "cmd/server_command.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testing::ServerCommandTest;
using testsupport::Reply;

// tavix() runs a whole command line and returns its exit code, standard output and standard error,
// so flag parsing and error printing are covered along with the run functions.
class NotifyCommandTest : public ServerCommandTest {};

TEST_F(NotifyCommandTest, FlagsReachTheRequests) {
  server.On("POST", "/api/me/notification-webhooks", Reply::JSON(201, {{"id", "wh-1"}}));
  // The provider word is accepted in capitals. The name "ops" is sent as "Feishu: ops", the prefix
  // by which list and test later recognise a feishu webhook.
  auto r = tavix({"notify", "bind", "FEISHU", "--url", "https://open.feishu.cn/h", "--name", "ops", "--content-prefix",
                  "p", "--payload-template", "{\"t\":\"{{content}}\"}", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The body is compared as text, which pins the key order too. The template travels as a JSON
  // string with its quotes escaped, not as a nested object, and enabled is set to true without a
  // flag.
  EXPECT_EQ(server.RequestsTo("POST", "/api/me/notification-webhooks").back().body,
            R"({"name":"Feishu: ops","url":"https://open.feishu.cn/h","content_prefix":"p","payload_template":"{\"t\":\"{{content}}\"}","enabled":true})");
  EXPECT_THAT(r.out, HasSubstr("\"webhook_id\": \"wh-1\""));

  server.On("POST", "/api/agent-send", Reply::JSON(200, {{"event_id", "e"}}));
  // The agent and task ids come from the environment, not from flags, and must arrive as request
  // headers while the body stays free of them.
  r = tavix({"notify", "send", "--title", "T", "--body", "B", "--level", "error", "--issue-id", "i", "--render-mode",
             "detail"},
            {"TAVIX_AGENT_ID=agent-1", "TAVIX_TASK_ID=task-1", "TAVIX_TOKEN=tvt_task"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto send = server.RequestsTo("POST", "/api/agent-send").back();
  EXPECT_EQ(send.body, R"({"title":"T","body":"B","level":"error","render_mode":"detail","issue_id":"i"})");
  EXPECT_EQ(send.Header("X-Agent-ID"), "agent-1");
  EXPECT_EQ(send.Header("X-Task-ID"), "task-1");

  // Two custom webhooks exist, so --name is what singles out wh-b. The name has to be resolved to
  // an id through this list before the delete can be sent.
  server.On("GET", "/api/me/notification-webhooks",
            Reply::JSON(200, {{"webhooks", {{{"id", "wh-a"}, {"name", "a"}}, {{"id", "wh-b"}, {"name", "b"}}}}}));
  // The delete is answered with 204 and no body, so the printed row is built from the id already
  // known.
  server.On("DELETE", "/api/me/notification-webhooks/wh-b", Reply::Status(204));
  r = tavix({"notify", "unbind", "webhook", "--name", "b"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "STATUS   WEBHOOK ID\nremoved  wh-b\n");
  server.On("POST", "/api/me/notification-webhooks/wh-a/test", Reply::JSON(200, {{"message", "sent"}}));
  r = tavix({"notify", "test", "webhook", "--webhook-id", "wh-a", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"message\": \"sent\"\n}\n");
  server.On("GET", "/api/me/notification-bindings", Reply::JSON(200, {{"bindings", Json::array()}}));
  r = tavix({"notify", "list", "--kind", "webhooks"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The bindings route would have answered with an empty list and the run would still have
  // succeeded, so only the recorded requests show that --kind reached the run.
  EXPECT_TRUE(server.RequestsTo("GET", "/api/me/notification-bindings").empty());
}

TEST_F(NotifyCommandTest, ErrorsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  };
  server.On("GET", "/api/me/notification-preferences", Reply::JSON(404, {{"error", "gone"}}));
  // Wrong argument counts and a missing body exit with 1, a missing sign-in with 3 and an
  // unsupported output format with 5. An empty TAVIX_TOKEN counts as not signed in.
  const std::vector<Case> cases = {
      {{"notify", "bind"}, {}, 1, "accepts 1 arg(s), received 0\n"},
      {{"notify", "status", "x"}, {}, 1, "accepts 0 arg(s), received 1\n"},
      {{"notify", "send", "--title", "t"}, {}, 1, "--body is required\n"},
      {{"notify", "list"}, {"TAVIX_TOKEN="}, 3, "not authenticated: run 'tavix login' first\n"},
      {{"notify", "send", "--title", "t", "--body", "b", "--output", "yaml"}, {}, 5,
       "unsupported output format \"yaml\" (expected table or json)\n"},
  };
  for (const Case& c : cases) {
    auto r = tavix(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // Both send cases must fail before any request, or a corrected retry would notify twice.
  EXPECT_TRUE(server.RequestsTo("POST", "/api/agent-send").empty());
  // The 404 registered above turns into exit code 4, and the user reads a general sentence about
  // the missing resource.
  auto r = tavix({"notify", "status"});
  EXPECT_EQ(r.code, 4);
  EXPECT_THAT(r.err, HasSubstr("The requested resource was not found."));
}

TEST_F(NotifyCommandTest, DeprecatedBindWechat) {
  server.On("PUT", "/api/me/notification-bindings/openclaw-weixin",
            Reply::JSON(200, {{"id", "b-1"}, {"status", "active"}, {"external_user_id", "wx"}}));
  // The channel "ch" travels in the body only; the path keeps openclaw-weixin whatever --channel
  // says.
  auto r = tavix({"notify", "bind-wechat", "--wechat-id", "wx", "--channel", "ch"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two notices appear, both on standard error, which leaves standard output to the result. The
  // comparison is exact, so dropping either one or changing their order fails here.
  EXPECT_EQ(r.err,
            "Command \"bind-wechat\" is deprecated, use 'tavix notify bind wechat --wechat-id <id>'\n"
            "DEPRECATION: 'tavix notify bind-wechat' is deprecated; use 'tavix notify bind wechat --wechat-id <id>'.\n");
  EXPECT_EQ(server.RequestsTo("PUT", "/api/me/notification-bindings/openclaw-weixin").back().body,
            R"({"wechat_id":"wx","channel":"ch"})");
  auto help = tavix({"notify", "--help"});
  // The old verb still runs but is hidden from the help. Finding "unbind" next shows that the help
  // was really printed and that this search did not pass on empty text.
  EXPECT_EQ(help.out.find("bind-wechat"), std::string::npos);
  EXPECT_THAT(help.out, HasSubstr("unbind"));
}

}  // namespace
}  // namespace tavix::cmd
