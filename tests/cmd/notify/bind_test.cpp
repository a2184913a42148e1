/*
 * Calls the notification bind and unbind commands in-process against a fake server and checks the
 * requests sent, the text printed, the error returned and the exit code. The fixture registers
 * successful replies, and a test registers a route again when it needs a failure or other data.
 * Most tests run a table of cases through one loop: mark() is taken before the call and
 * sentSince() compares what that call sent. Refused input must send no request, and a failed
 * lookup must not lead to a delete.
 */
#include "cmd/notify/bind.h"

#include <gmock/gmock.h>

#include "cmd/notify/shared.h"
#include "cli/signed_in_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::SignedInKit;
using testsupport::Reply;

// A value in UUID form, which unbind takes as a binding id directly instead of looking up a
// provider.
constexpr const char* kBindingUUID = "0a1b2c3d-0000-4000-8000-00000000abcd";

class NotifyBindTest : public SignedInKit {
 protected:
  NotifyBindTest() {
    // The reply names wx_server while the tests send wx_flag, so the expected output shows that
    // the printed id comes from the server. It has no display_name, which the JSON output then
    // prints as null.
    server.On("PUT", "/api/me/notification-bindings/openclaw-weixin",
              Reply::JSON(200, {{"id", "b-1"},
                                {"provider", "openclaw_weixin"},
                                {"external_user_id", "wx_server"},
                                {"status", "active"},
                                {"created_at", "2024-05-01T00:00:00Z"},
                                {"updated_at", "2024-05-02T00:00:00Z"}}));
    // The reply holds nothing but an id, so the URL and name printed after a webhook bind have to
    // come from the request.
    server.On("POST", "/api/me/notification-webhooks", Reply::JSON(201, {{"id", "wh-9"}}));
    // A binding of another provider comes first, followed by two for openclaw_weixin. Unbinding
    // wechat must pass over b-dt and pick b-wx1, not b-wx2.
    server.On("GET", "/api/me/notification-bindings",
              Reply::JSON(200, {{"bindings",
                                 {{{"id", "b-dt"}, {"provider", "dingtalk"}},
                                  {{"id", "b-wx1"}, {"provider", "openclaw_weixin"}},
                                  {{"id", "b-wx2"}, {"provider", "openclaw_weixin"}}}}}));
    // The wildcards accept any id, so a wrong target would still succeed here; the tests catch it
    // by comparing the exact path sent.
    server.On("DELETE", "/api/me/notification-bindings/*", Reply::Status(204));
    server.On("DELETE", "/api/me/notification-webhooks/*", Reply::Status(204));
  }

  // The constructor registers no webhook list, so a test that unbinds a webhook by kind or name
  // calls this first. Calling it again replaces the list.
  void webhooks(const Json& list) { server.On("GET", "/api/me/notification-webhooks", Reply::JSON(200, {{"webhooks", list}})); }
};

TEST_F(NotifyBindTest, BindSendsOneRequestAndPrintsItsResult) {
  struct Case {
    const char* name;
    NotifyBindOptions opts;
    // The request is written as method and path, while body and out are compared as whole strings,
    // so field order and spacing count.
    std::string request, body, out;
  };
  // The per-provider help flag is marked as given but its value stays at the default. Binding must
  // still go ahead in that state instead of printing help.
  auto opts = [](std::string provider, std::string output) {
    NotifyBindOptions o;
    o.Provider = std::move(provider);
    o.HasHelpByProvider = true;
    o.Output = std::move(output);
    return o;
  };
  // Untidy input is deliberate: " WeChat " must select wechat, " wx_flag " must be sent as
  // wx_flag, and the blank channel must fall back to openclaw-weixin.
  NotifyBindOptions wechat = opts(" WeChat ", "table");
  wechat.WechatID = " wx_flag ";
  wechat.Channel = "  ";
  NotifyBindOptions wechatJSON = wechat;
  wechatJSON.Output = "json";
  // An empty output format prints the table, as "table" does.
  NotifyBindOptions feishu = opts("FEISHU", "");
  feishu.URL = " https://open.feishu.cn/open-apis/bot/v2/hook/x ";
  // The name is sent as "Feishu: Team alerts". Unbind tells Feishu webhooks from custom ones by
  // their name, so the added word keeps this one recognisable later.
  feishu.Name = "Team alerts";
  feishu.ContentPrefix = " [ops] ";
  // With no name given, a default is sent. The Feishu JSON result includes that name, while the
  // custom webhook result leaves it out.
  NotifyBindOptions feishuDefault = opts("feishu", "json");
  feishuDefault.URL = "https://bots.larksuite.com/hook/y";
  NotifyBindOptions custom = opts("custom-webhook", "json");
  custom.URL = "https://hooks.example/z";
  const std::vector<Case> cases = {
      {"wechat", wechat, "PUT /api/me/notification-bindings/openclaw-weixin",
       R"({"wechat_id":"wx_flag","channel":"openclaw-weixin"})",
       "STATUS  WECHAT ID  CHANNEL          BINDING ID\nactive  wx_server  openclaw-weixin  b-1\n"},
      {"wechat json", wechatJSON, "PUT /api/me/notification-bindings/openclaw-weixin",
       R"({"wechat_id":"wx_flag","channel":"openclaw-weixin"})",
       "{\n  \"success\": true,\n  \"wechat_id\": \"wx_server\",\n  \"channel\": \"openclaw-weixin\",\n"
       "  \"binding\": {\n    \"id\": \"b-1\",\n    \"provider\": \"openclaw_weixin\",\n"
       "    \"external_user_id\": \"wx_server\",\n    \"display_name\": null,\n    \"status\": \"active\",\n"
       "    \"created_at\": \"2024-05-01T00:00:00Z\",\n    \"updated_at\": \"2024-05-02T00:00:00Z\"\n  }\n}\n"},
      {"feishu", feishu, "POST /api/me/notification-webhooks",
       R"({"name":"Feishu: Team alerts","url":"https://open.feishu.cn/open-apis/bot/v2/hook/x","content_prefix":"[ops]","payload_template":"","enabled":true})",
       "STATUS  FEISHU URL                                      WEBHOOK ID\n"
       "active  https://open.feishu.cn/open-apis/bot/v2/hook/x  wh-9\n"},
      {"feishu default name", feishuDefault, "POST /api/me/notification-webhooks",
       R"({"name":"Feishu Incoming Webhook","url":"https://bots.larksuite.com/hook/y","content_prefix":"","payload_template":"","enabled":true})",
       "{\n  \"name\": \"Feishu Incoming Webhook\",\n  \"success\": true,\n"
       "  \"url\": \"https://bots.larksuite.com/hook/y\",\n  \"webhook_id\": \"wh-9\"\n}\n"},
      {"custom", custom, "POST /api/me/notification-webhooks",
       R"({"name":"Custom Webhook","url":"https://hooks.example/z","content_prefix":"","payload_template":"","enabled":true})",
       "{\n  \"success\": true,\n  \"url\": \"https://hooks.example/z\",\n  \"webhook_id\": \"wh-9\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t m = mark();
    ASSERT_FALSE(runNotifyBind(env(), c.opts));
    // The list must hold exactly one request, so a bind that first looked something up or sent its
    // request twice would fail.
    EXPECT_EQ(sentSince(m), std::vector<std::string>{c.request});
    EXPECT_EQ(server.Requests().back().body, c.body);
    EXPECT_EQ(out.str(), c.out);
  }
}

// Each case must fail before anything reaches the server, and the last check covers a call without
// a sign-in.
TEST_F(NotifyBindTest, RefusalsSendNothing) {
  struct Case {
    const char* name;
    // Here err is the message of the returned error, and stderrText is what the command prints to
    // the error stream. Of these cases, dingtalk and email print guidance there as well.
    std::string provider, url, output, err, stderrText;
  };
  const std::string allowlist = "feishu webhook host not in allowlist (feishu.cn, larksuite.com, open.feishu.cn)";
  const std::vector<Case> cases = {
      {"feishu without url", "feishu", "", "", "--url is required for provider=feishu", ""},
      {"upper-case scheme", "feishu", "HTTPS://open.feishu.cn/hook", "", allowlist, ""},
      {"other host", "feishu", "https://feishu.cn.evil.example/hook", "", allowlist, ""},
      {"allowed text in the query", "feishu", "https://evil.example?x=.feishu.cn", "", allowlist, ""},
      {"allowed text as user", "feishu", "https://open.feishu.cn@evil.example/hook", "", allowlist, ""},
      {"custom without url", "webhook", "", "", "--url is required for provider=custom_webhook", ""},
      {"wechat without id", "wechat", "", "", "--wechat-id is required for provider=wechat", ""},
      {"unknown", "Slack", "", "",
       "unknown provider \"slack\" (expected: wechat | dingtalk | feishu | email | custom_webhook)", ""},
      {"dingtalk", "dingtalk", "", "", "dingtalk bind must be completed via Tavix Profile → Linked Accounts",
       "DingTalk binding is OAuth-based. Open Profile → Linked Accounts in Tavix to connect DingTalk; the CLI "
       "does not capture the callback locally.\n"},
      {"email", "email", "", "", "email bind must be completed via Tavix Profile → Linked Accounts",
       "Email binding is verification-code based. Open Profile → Linked Accounts in Tavix, enter your email, "
       "paste the code, and the binding will activate.\n"},
      // Refused before the webhook is created, so nothing is left behind.
      {"unsupported output", "custom_webhook", "https://hooks.example/z", "yaml",
       "unsupported output format \"yaml\" (expected table or json)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyBindOptions o;
    o.Provider = c.provider;
    o.URL = c.url;
    o.Output = c.output;
    std::size_t m = mark();
    Error e = runNotifyBind(env(), o);
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_EQ(err.str(), c.stderrText);
    EXPECT_EQ(sentSince(m), std::vector<std::string>{});
  }
  // No URL is set either, yet the sign-in error is the one returned, so the sign-in check comes
  // before the check of the flags.
  NotifyBindOptions o;
  o.Provider = "feishu";
  EXPECT_EQ(runNotifyBind(unsignedEnv(), o).Message(), "not authenticated: run 'tavix login' first");
}

TEST_F(NotifyBindTest, FailedBindGivesTheHintAndKeepsTheExitCode) {
  // Replaces the fixture's 201 reply for this test.
  server.On("POST", "/api/me/notification-webhooks", Reply::JSON(403, {{"error", "forbidden"}}));
  NotifyBindOptions o;
  o.Provider = "feishu";
  o.URL = "https://open.feishu.cn/hook";
  Error e = runNotifyBind(env(), o);
  EXPECT_THAT(e.Message(), ::testing::StartsWith("bind feishu notification: POST /api/me/notification-webhooks returned 403"));
  // The error gains a "bind feishu notification" prefix on its way up, but must still map to the
  // exit code for a 403.
  EXPECT_EQ(ExitCodeFor(e), ExitAuth);
  EXPECT_THAT(err.str(), ::testing::StartsWith("Hint: open Profile → Linked Accounts in Tavix to finish binding Feishu. Underlying error: POST"));
  o.Provider = "webhook";
  // Clears the Feishu hint, so the empty comparison below shows that a custom webhook failure
  // prints no hint.
  err.str("");
  // The alias "webhook" is reported under its full provider name, custom_webhook.
  EXPECT_THAT(runNotifyBind(env(), o).Message(), ::testing::StartsWith("bind custom_webhook: "));
  EXPECT_EQ(err.str(), "");
  // A server that cannot be reached gives the network exit code instead of the one for a refused
  // request.
  EXPECT_EQ(ExitCodeFor(runNotifyBind(offlineEnv(), o)), ExitNetwork);
}

TEST_F(NotifyBindTest, ProviderHelpNeedsNoSignIn) {
  NotifyBindOptions o;
  // The help request takes over before the provider argument is checked, so even an unknown
  // provider is accepted here.
  o.Provider = "anything";
  o.HasHelpByProvider = true;
  o.HelpByProvider = "wechat";
  ASSERT_FALSE(runNotifyBind(unsignedEnv(), o));
  EXPECT_EQ(out.str(),
            "Per-provider flags for \"wechat\":\n"
            "  --wechat-id <id>   (required) OpenClaw WeChat user ID\n"
            "  --channel <ch>     OpenClaw notification channel (default: openclaw-weixin)\n");
  o.HelpByProvider = "feishu";
  ASSERT_FALSE(runNotifyBind(unsignedEnv(), o));
  EXPECT_THAT(out.str(), HasSubstr("\n                     Host must be one of: feishu.cn, larksuite.com, open.feishu.cn\n"));
  // Bind accepts "webhook" as an alias, but the help lookup does not.
  o.HelpByProvider = "webhook";
  EXPECT_EQ(runNotifyBind(unsignedEnv(), o).Message(), "unknown provider \"webhook\"");
  // A blank value counts as a request for help and is trimmed to an empty name, which is unknown.
  // A value left at its default lets the bind go on.
  o.HelpByProvider = "  ";
  EXPECT_EQ(runNotifyBind(unsignedEnv(), o).Message(), "unknown provider \"\"");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(NotifyBindTest, FeishuHostCheckComparesTheParsedHost) {
  // The host may equal a listed name or be a subdomain at any depth. Case in the host, a port and
  // surrounding spaces make no difference, and plain http is accepted.
  for (const char* ok : {"https://open.feishu.cn/x", "http://feishu.cn", "https://open.larksuite.com:443/x",
                         "https://a.b.larksuite.com/x", " https://FEISHU.CN/x "}) {
    EXPECT_TRUE(feishuHostAllowed(ok)) << ok;
  }
  // "xfeishu.cn" ends in the listed text but not after a dot, so it is no subdomain. The others
  // fail on a host found elsewhere in the URL, a scheme that is not lower-case http or https, or a
  // missing host or scheme.
  for (const char* bad : {"https://evil.example/?.feishu.cn", "https://evil.example#.feishu.cn",
                          "https://xfeishu.cn/x", "ftp://feishu.cn/x", "Https://feishu.cn",
                          "https://feishu.cn:x@evil.example/", "https://", "feishu.cn"}) {
    EXPECT_FALSE(feishuHostAllowed(bad)) << bad;
  }
}

TEST_F(NotifyBindTest, UnbindChoosesExactlyOneTarget) {
  // Two names mark Feishu webhooks, in different case, and the other two count as custom. Each
  // kind therefore has two candidates, and the kind alone cannot settle the choice.
  webhooks({{{"id", "wh-custom"}, {"name", "alerts"}},
            {{"id", "wh-f1"}, {"name", "Feishu: ops"}},
            {{"id", "wh-f2"}, {"name", "FEISHU bot"}},
            {{"id", "wh-c2"}, {"name", "pager"}}});
  struct Case {
    const char* name;
    // The options are filled by position: provider, binding id, webhook id, name, output format.
    NotifyUnbindOptions opts;
    // Requests in the order they must be sent. A case that fails during the choice may hold the
    // lookup, but no DELETE.
    std::vector<std::string> sent;
    std::string err, out;
  };
  const std::string list = "GET /api/me/notification-webhooks";
  // An explicit id skips the lookup, and the provider word is then ignored. Ids are escaped into a
  // single path segment: "../../x" becomes "..%2F..%2Fx", and ".." becomes "%2E%2E", because plain
  // dot segments could be resolved to another path. A name is matched only within the chosen kind,
  // so "pager" is not found under feishu.
  const std::vector<Case> cases = {
      {"wechat: the first binding of the provider", {"wechat", "", "", "", "json"},
       {"GET /api/me/notification-bindings", "DELETE /api/me/notification-bindings/b-wx1"}, "",
       "{\n  \"binding_id\": \"b-wx1\",\n  \"kind\": \"binding\",\n  \"success\": true\n}\n"},
      {"a UUID is a binding id", {kBindingUUID, "", "", "", ""},
       {std::string("DELETE /api/me/notification-bindings/") + kBindingUUID}, "",
       std::string("STATUS   BINDING ID\nremoved  ") + kBindingUUID + "\n"},
      {"webhook id escaped as one segment", {"ignored", "", "../../x", "", ""},
       {"DELETE /api/me/notification-webhooks/..%2F..%2Fx"}, "", "STATUS   WEBHOOK ID\nremoved  ../../x\n"},
      {"dot segments escaped", {"ignored", "..", "", "", ""}, {"DELETE /api/me/notification-bindings/%2E%2E"}, "",
       "STATUS   BINDING ID\nremoved  ..\n"},
      {"name among the kind", {"Custom-Webhook", "", "", "pager", ""},
       {list, "DELETE /api/me/notification-webhooks/wh-c2"}, "", "STATUS   WEBHOOK ID\nremoved  wh-c2\n"},
      {"name of the other kind", {"feishu", "", "", "pager", ""}, {list}, "webhook with name \"pager\" not found", ""},
      {"two of the kind", {"custom_webhook", "", "", "", ""}, {list},
       "ambiguous or not found; pass --name or --webhook-id", ""},
      {"two feishu", {"feishu", "", "", "", ""}, {list}, "ambiguous or not found; pass --name or --webhook-id", ""},
      {"feishu by name", {"feishu", "", "", "FEISHU bot", ""}, {list, "DELETE /api/me/notification-webhooks/wh-f2"},
       "", "STATUS   WEBHOOK ID\nremoved  wh-f2\n"},
      {"provider:id is one name", {"feishu:1234", "", "", "", ""}, {"GET /api/me/notification-bindings"},
       "no binding found for provider \"feishu:1234\" (run `tavix notify list` to see all)", ""},
      {"both ids", {"x", "b", "w", "", ""}, {}, "--webhook-id and --binding-id are mutually exclusive", ""},
      {"unsupported output", {"wechat", "", "", "", "yaml"}, {},
       "unsupported output format \"yaml\" (expected table or json)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t m = mark();
    Error e = runNotifyUnbind(env(), c.opts);
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_EQ(sentSince(m), c.sent);
    EXPECT_EQ(out.str(), c.out);
  }
  // With no webhooks at all the message suggests binding one first, instead of the "ambiguous or
  // not found" text used when some exist.
  webhooks(Json::array());
  EXPECT_EQ(runNotifyUnbind(env(), {"feishu", "", "", "", ""}).Message(),
            "no webhooks configured; run `tavix notify bind feishu --url <url>` first");
}

TEST_F(NotifyBindTest, UnbindFailuresKeepTheirExitCodes) {
  // This exact path answers 404 although the fixture's wildcard for webhook deletes also matches
  // it.
  server.On("DELETE", "/api/me/notification-webhooks/wh-x", Reply::JSON(404, {{"error", "not found"}}));
  Error e = runNotifyUnbind(env(), {"x", "", "wh-x", "", ""});
  EXPECT_THAT(e.Message(), ::testing::StartsWith("unbind webhook wh-x: DELETE /api/me/notification-webhooks/wh-x returned 404"));
  EXPECT_EQ(ExitCodeFor(e), ExitNotFound);
  // The failure now comes from the lookup, so the message names the listing step and not the
  // unbind. A 401 gives the same exit code as the 403 in the bind test.
  server.On("GET", "/api/me/notification-bindings", Reply::JSON(401, {{"error", "expired"}}));
  e = runNotifyUnbind(env(), {"wechat", "", "", "", ""});
  EXPECT_THAT(e.Message(), ::testing::StartsWith("list bindings: "));
  EXPECT_EQ(ExitCodeFor(e), ExitAuth);
  // Both ids are set, which is an error of its own, but the missing sign-in is reported first.
  EXPECT_EQ(runNotifyUnbind(unsignedEnv(), {"x", "b", "w", "", ""}).Message(),
            "not authenticated: run 'tavix login' first");
}

}  // namespace
}  // namespace tavix::cli
