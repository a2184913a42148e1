/*
 * Calls the run functions of list, send, status and test directly with options records and checks
 * three things: the printed text, the requests that reached the fake server and the returned
 * error. The fixture's constructor sets up one binding, two webhooks and a catch-all reply for
 * webhook tests, and a test calls server.On again to replace a reply halfway through. Requests are
 * counted between mark() and sentSince(), so a mark has to be taken just before the run it
 * measures. The out stream is compared whole after each run, so it must hold that run's text
 * alone.
 */
#include "cmd/notify/list.h"

#include <gmock/gmock.h>

#include "cli/signed_in_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::SignedInKit;
using testsupport::Reply;

class NotifyListTest : public SignedInKit {
 protected:
  NotifyListTest() {
    server.On("GET", "/api/me/notification-bindings",
              Reply::JSON(200, {{"bindings",
                                 {{{"id", "b-1"}, {"provider", "dingtalk"}, {"status", "active"},
                                   {"external_user_id", "dt-user"}}}}}));
    // A webhook carries no provider field; its name decides. "Feishu: Team alerts" is listed as
    // feishu and plain "alerts" as custom_webhook. The enabled flag likewise becomes active or
    // disabled in the STATUS column.
    webhooks({{{"id", "wh-1"}, {"name", "Feishu: Team alerts"}, {"enabled", true}, {"masked_url", "https://open.feishu.cn/***"}},
              {{"id", "wh-2"}, {"name", "alerts"}, {"enabled", false}, {"masked_url", "https://h.example/***"}}});
    // The wildcard answers for whatever id a test run puts in the path, including one that is not
    // in the webhook list.
    server.On("POST", "/api/me/notification-webhooks/*", Reply::JSON(200, {{"message", "delivered"}}));
  }
  // Calling this again swaps the whole list, which lets a test change the configured endpoints
  // between two runs.
  void webhooks(const Json& list) { server.On("GET", "/api/me/notification-webhooks", Reply::JSON(200, {{"webhooks", list}})); }
};

TEST_F(NotifyListTest, ListsBindingsThenWebhooks) {
  // An empty kind selects both kinds, so both routes are read.
  ASSERT_FALSE(runNotifyList(env(), {"", "table"}));
  EXPECT_EQ(out.str(),
            "KIND     PROVIDER        STATUS    ID/NAME  EXTERNAL             URL\n"
            "binding  dingtalk        active    b-1      dt-user              \n"
            "webhook  feishu          active    wh-1     Feishu: Team alerts  https://open.feishu.cn/***\n"
            "webhook  custom_webhook  disabled  wh-2     alerts               https://h.example/***\n");
  std::size_t m = mark();
  // The kind is matched without regard to case and its plural is accepted. The webhook route must
  // stay untouched, because filtering happens before the request and not on the rows.
  ASSERT_FALSE(runNotifyList(env(), {"BINDINGS", "json"}));
  EXPECT_EQ(sentSince(m), std::vector<std::string>{"GET /api/me/notification-bindings"});
  EXPECT_EQ(out.str(),
            "[\n  {\n    \"kind\": \"binding\",\n    \"provider\": \"dingtalk\",\n    \"status\": \"active\",\n"
            "    \"external_id\": \"dt-user\",\n    \"id\": \"b-1\"\n  }\n]\n");
  // Anything else matches neither kind: no request, no rows.
  for (const char* kind : {"foo", " webhook"}) {
    m = mark();
    ASSERT_FALSE(runNotifyList(env(), {kind, "json"}));
    EXPECT_EQ(out.str(), "null\n");
    ASSERT_FALSE(runNotifyList(env(), {kind, ""}));
    EXPECT_EQ(out.str(), "KIND  PROVIDER  STATUS  ID/NAME  EXTERNAL  URL\n");
    EXPECT_EQ(sentSince(m), std::vector<std::string>{});
  }
  // The bindings route still answers, yet nothing may be printed: a failure in one half must not
  // leave a partial table that looks complete.
  server.On("GET", "/api/me/notification-webhooks", Reply::Status(500, "down"));
  Error e = runNotifyList(env(), {"", "table"});
  EXPECT_THAT(e.Message(), StartsWith("list notification webhooks: "));
  EXPECT_EQ(out.str(), "");
  // An unreachable server has its own exit code, so scripts can tell it from a refused request.
  EXPECT_EQ(ExitCodeFor(runNotifyList(offlineEnv(), {"", "table"})), ExitNetwork);
}

TEST_F(NotifyListTest, SendChecksEverythingBeforeItSends) {
  server.On("POST", "/api/agent-send",
            Reply::JSON(200, {{"event_id", "ev-1"}, {"dispatched_to", {"inbox", "email"}}, {"skipped", {"dingtalk"}},
                              {"suppressed", false}}));
  // Title and body are trimmed and the level is lowercased, so "WARN" goes out as "warn". An empty
  // render mode is still sent as an empty string, while an empty issue id leaves its key out of
  // the body.
  NotifySendOptions o{" Build ", " done ", "WARN", "", "", "table"};
  ASSERT_FALSE(runNotifySend(env(), o));
  EXPECT_EQ(lastBody("/api/agent-send"), R"({"title":"Build","body":"done","level":"warn","render_mode":""})");
  EXPECT_EQ(out.str(), "STATE       DISPATCHED   SKIPPED   EVENT ID\ndispatched  inbox,email  dingtalk  ev-1\n");
  // An empty level becomes "info" in the run function itself, independent of the flag's default.
  // The issue id is trimmed as well, " PEL-1 " to "PEL-1".
  o.Level = "";
  o.IssueID = " PEL-1 ";
  o.RenderMode = "compact";
  o.Output = "json";
  ASSERT_FALSE(runNotifySend(env(), o));
  EXPECT_EQ(lastBody("/api/agent-send"),
            R"({"title":"Build","body":"done","level":"info","render_mode":"compact","issue_id":"PEL-1"})");
  EXPECT_EQ(out.str(), "{\n  \"event_id\": \"ev-1\",\n  \"dispatched_to\": [\n    \"inbox\",\n    \"email\"\n  ],\n"
                       "  \"skipped\": [\n    \"dingtalk\"\n  ],\n  \"suppressed\": false\n}\n");

  // The reply has no event id and no channel lists. Missing fields must print as blank padded
  // cells, and the state column switches to "suppressed".
  server.On("POST", "/api/agent-send", Reply::JSON(200, {{"suppressed", true}}));
  ASSERT_FALSE(runNotifySend(env(), {"t", "b", "error", "", "", ""}));
  EXPECT_EQ(out.str(), "STATE       DISPATCHED  SKIPPED  EVENT ID\nsuppressed                       \n");

  struct Case {
    NotifySendOptions opts;
    std::string err;
  };
  // These run without a sign-in, so each expected message also proves that its check comes before
  // the authentication check. A title of two spaces counts as missing because the value is trimmed
  // first.
  const std::vector<Case> refused = {
      {{"  ", "b", "info", "", "", "table"}, "--title is required"},
      {{"t", "", "info", "", "", "table"}, "--body is required"},
      {{"t", "b", "debug", "", "", "table"}, "--level must be info, warn, or error"},
      // A retried send with a bad --output must not notify twice.
      {{"t", "b", "info", "", "", "yaml"}, "unsupported output format \"yaml\" (expected table or json)"},
  };
  std::size_t m = mark();
  for (const Case& c : refused) EXPECT_EQ(runNotifySend(unsignedEnv(), c.opts).Message(), c.err);
  EXPECT_EQ(sentSince(m), std::vector<std::string>{});
  // With valid options, the empty level and output included, the run gets as far as the
  // authentication check.
  EXPECT_EQ(runNotifySend(unsignedEnv(), {"t", "b", "", "", "", ""}).Message(),
            "not authenticated: run 'tavix login' first");

  // A 422 from the server maps to the validation exit code, and the message keeps the method, path
  // and status.
  server.On("POST", "/api/agent-send", Reply::JSON(422, {{"error", "title too long"}}));
  Error e = runNotifySend(env(), {"t", "b", "", "", "", ""});
  EXPECT_THAT(e.Message(), StartsWith("send notification: POST /api/agent-send returned 422"));
  EXPECT_EQ(ExitCodeFor(e), ExitValidation);
}

TEST_F(NotifyListTest, StatusIsAMatrixOfSortedTriggers) {
  // The email preference for "a" comes twice, first enabled and then disabled; the tick stays, so
  // a later false does not clear an earlier true. Channel feishu has no column of its own, yet its
  // trigger "c" still gets a row, as does "d", which is only disabled.
  server.On("GET", "/api/me/notification-preferences",
            Reply::JSON(200, {{"preferences",
                               {{{"channel", "inbox"}, {"event_type", "b"}, {"enabled", true}},
                                {{"channel", "email"}, {"event_type", "a"}, {"enabled", true}},
                                {{"channel", "email"}, {"event_type", "a"}, {"enabled", false}},
                                {{"channel", "feishu"}, {"event_type", "c"}, {"enabled", true}},
                                {{"channel", "browser"}, {"event_type", "d"}, {"enabled", false}}}}}));
  ASSERT_FALSE(runNotifyStatus(env(), {"table"}));
  EXPECT_EQ(out.str(),
            "TRIGGER  inbox  dingtalk  email  custom_webhook  openclaw_weixin  browser\n"
            "a        ·      ·         ✓      ·               ·                ·\n"
            "b        ✓      ·         ·      ·               ·                ·\n"
            "c        ·      ·         ·      ·               ·                ·\n"
            "d        ·      ·         ·      ·               ·                ·\n");
  ASSERT_FALSE(runNotifyStatus(env(), {"json"}));
  // JSON keeps the order of the server's reply, so "b" comes first here although the table sorts
  // "a" above it.
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"channel\": \"inbox\",\n    \"event_type\": \"b\",\n    \"enabled\": true\n  },"));
  server.On("GET", "/api/me/notification-preferences", Reply::Status(500, "down"));
  EXPECT_THAT(runNotifyStatus(env(), {""}).Message(), StartsWith("load notification preferences: "));
}

TEST_F(NotifyListTest, TestFiresAtExactlyOneEndpoint) {
  struct Case {
    const char* name;
    NotifyTestOptions opts;
    std::vector<std::string> sent;
    std::string err, out;
  };
  // Every case that gets past the provider and output checks reads the webhook list first, even
  // when an id is given.
  const std::string list = "GET /api/me/notification-webhooks";
  // Providers are trimmed and lowercased, and both "Webhook" and "custom-webhook" mean
  // custom_webhook. With no name or id, the single endpoint of that kind is picked, disabled or
  // not. An explicit id need not be in the list; it is escaped into one path segment, so "a/b?c"
  // becomes "a%2Fb%3Fc" and cannot alter the route. A name only matches within the provider's own
  // kind.
  const std::vector<Case> cases = {
      {"the one feishu endpoint", {" Feishu ", "", "", "table"}, {list, "POST /api/me/notification-webhooks/wh-1/test"},
       "", "PROVIDER  WEBHOOK ID  RESULT\nfeishu    wh-1        delivered\n"},
      {"a disabled custom one", {"Webhook", "", "", "json"}, {list, "POST /api/me/notification-webhooks/wh-2/test"},
       "", "{\n  \"message\": \"delivered\"\n}\n"},
      {"an id as one segment", {"custom_webhook", "", "a/b?c", ""},
       {list, "POST /api/me/notification-webhooks/a%2Fb%3Fc/test"}, "",
       "PROVIDER        WEBHOOK ID  RESULT\ncustom_webhook  a/b?c       delivered\n"},
      {"a name of the other kind", {"custom-webhook", "Feishu: Team alerts", "", ""}, {list},
       "webhook with name \"Feishu: Team alerts\" not found", ""},
      {"unknown", {"slack", "", "", ""}, {},
       "unknown provider \"slack\" for test (expected: browser | wechat | dingtalk | feishu | email | custom_webhook)", ""},
      {"no test route", {"DingTalk", "", "", ""}, {}, "provider dingtalk has no /test endpoint yet", ""},
      {"unsupported output", {"feishu", "", "", "yaml"}, {}, "unsupported output format \"yaml\" (expected table or json)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t m = mark();
    Error e = runNotifyTest(env(), c.opts);
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_EQ(sentSince(m), c.sent);
    EXPECT_EQ(out.str(), c.out);
  }
  // An Error converts to true when it holds a failure. The longer explanation goes to the error
  // stream, apart from the returned message.
  EXPECT_TRUE(runNotifyTest(env(), {"dingtalk", "", "", ""}));
  EXPECT_THAT(err.str(), StartsWith("no /test endpoint for provider dingtalk — dingtalk is OAuth-bound"));

  // Both names count as feishu, so the prefix needs neither the capital letter nor the colon. Two
  // candidates without a name or id are refused, not settled by order.
  webhooks({{{"id", "wh-1"}, {"name", "Feishu: a"}}, {{"id", "wh-3"}, {"name", "feishu-b"}}});
  EXPECT_EQ(runNotifyTest(env(), {"feishu", "", "", ""}).Message(), "ambiguous or not found; pass --name or --webhook-id");
  webhooks(Json::array());
  // An empty list is refused even though an id was passed, so the id shortcut applies only when
  // some webhook exists.
  EXPECT_EQ(runNotifyTest(env(), {"webhook", "", "wh-1", ""}).Message(),
            "no webhooks configured; run `tavix notify bind webhook --url <url>` first");
  webhooks({{{"id", "wh-1"}, {"name", "Feishu: a"}}});
  // A reply without a message field prints "ok" as its result.
  server.On("POST", "/api/me/notification-webhooks/wh-1/test", Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runNotifyTest(env(), {"feishu", "", "", ""}));
  EXPECT_EQ(out.str(), "PROVIDER  WEBHOOK ID  RESULT\nfeishu    wh-1        ok\n");
  // A 200 with an empty body is an error, since the reply is expected to be JSON.
  server.On("POST", "/api/me/notification-webhooks/wh-1/test", Reply::Status(200, ""));
  EXPECT_EQ(runNotifyTest(env(), {"feishu", "", "", ""}).Message(), "test webhook wh-1: EOF");
  // Signed in, dingtalk is refused for having no test route; without a sign-in, the authentication
  // error comes first.
  EXPECT_EQ(runNotifyTest(unsignedEnv(), {"dingtalk", "", "", ""}).Message(),
            "not authenticated: run 'tavix login' first");
}

}  // namespace
}  // namespace tavix::cli
