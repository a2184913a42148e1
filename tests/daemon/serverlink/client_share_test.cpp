// The share control-plane request: what it sends and how it reads each kind of answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/serverlink/client.h"
#include "support/fake_daemon_api.h"
#include "support/ports.h"

namespace tavix::daemon {
namespace {

using testsupport::FakeDaemonAPI;
using testsupport::Reply;

constexpr std::string_view kTokens = "POST /api/daemon/share/tokens";
constexpr std::string_view kConfig = "GET /api/daemon/share/config";

// Sets a version and a token on the client, as the header checks expect both. The API comes before
// the client in the class because the client is built from its URL.
class ShareRequestTest : public ::testing::Test {
 protected:
  ShareRequestTest() : client(NewClient(api.URL())) {
    client->SetVersion("1.2.3");
    client->SetToken("tvx_daemon_tok");
  }

  FakeDaemonAPI api;
  std::shared_ptr<Client> client;
  Context ctx = Context::Background();
};

TEST_F(ShareRequestTest, SendsWorkspaceTokenAndIdentityAndAJSONTypeOnlyWithABody) {
  // OrderedJson keeps the keys as written, which allows the sent body to be compared as a plain
  // string.
  const OrderedJson body = {{"task_id", "t1"}, {"supplier_user_id", "u2"}};
  Json out;
  ASSERT_FALSE(client->ShareRequest(ctx, "ws-1", "POST", "/api/daemon/share/tokens", &body, &out));
  // Nothing was scripted for this route, so the token is the fake API's own default answer.
  EXPECT_EQ(out, Json::parse(R"({"token":"tvxshare-fake-token"})"));
  // Null for both pointers: no body to send and no interest in the answer.
  ASSERT_FALSE(client->ShareRequest(ctx, "ws-2", "GET", "/api/daemon/share/config", nullptr, nullptr));

  const std::vector<testsupport::DaemonCall> post = api.Calls(kTokens), get = api.Calls(kConfig);
  ASSERT_EQ(post.size(), 1u);
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(post[0].request.body, R"({"task_id":"t1","supplier_user_id":"u2"})");
  EXPECT_EQ(get[0].request.body, "");
  struct Sent {
    testsupport::DaemonCall call;
    const char* workspace;
    const char* type;  // a body is JSON; a request without one names no type
  };
  // Runs the same checks on the request with a body and the one without. The expected type "" for
  // the GET stands for a header that was not sent.
  for (const auto& [call, workspace, type] : {Sent{post[0], "ws-1", "application/json"}, Sent{get[0], "ws-2", ""}}) {
    const testsupport::RecordedRequest& r = call.request;
    EXPECT_EQ(r.Header("X-Workspace-ID"), workspace) << call.route;
    EXPECT_EQ(r.Header("Content-Type"), type) << call.route;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tvx_daemon_tok") << call.route;
    EXPECT_EQ(r.Header("X-Client-Platform"), "daemon") << call.route;
    EXPECT_EQ(r.Header("X-Client-Version"), "1.2.3") << call.route;
    EXPECT_EQ(r.Header("X-Client-Capabilities"), daemonClientCapabilities()) << call.route;
  }
}

// Each row scripts one answer and states whether the caller passes an output, which part of the
// error is expected and what is decoded.
TEST_F(ShareRequestTest, AnswersByStatusAndBody) {
  struct Case {
    const char* name;
    Reply reply;
    bool wantOut;
    std::string wantError;  // "" for success; else a part of the error's text
    std::optional<Json> decoded;
  };
  // Any 2xx status is a success, and after the first JSON value the rest is ignored. Without an
  // output the body is not parsed, so "<html>" passes there and fails elsewhere. A 304 counts as
  // an error like 403 and 503. The last row is the limit's number of x characters plus two quotes,
  // two bytes too many.
  const std::vector<Case> cases = {
      {"ok decoded", Reply::JSON(200, {{"token", "tvxshare-a"}}), true, "", Json{{"token", "tvxshare-a"}}},
      {"first value only", Reply::Text(200, R"({"a":1} trailing)"), true, "", Json{{"a", 1}}},
      {"2xx other than 200", Reply::JSON(202, {{"a", 2}}), true, "", Json{{"a", 2}}},
      {"empty body is a decode error", Reply::Status(200), true, "invalid JSON", std::nullopt},
      {"garbage is a decode error", Reply::Text(200, "<html>"), true, "invalid JSON", std::nullopt},
      {"unread without an output", Reply::Text(200, "<html>"), false, "", std::nullopt},
      {"redirect status", Reply::Status(304), true, "sharing control plane returned status 304", std::nullopt},
      {"refusal", Reply::JSON(403, {{"error", "no"}}), false, "sharing control plane returned status 403",
       std::nullopt},
      {"server error", Reply::Status(503), true, "sharing control plane returned status 503", std::nullopt},
      {"answer past 4 MiB", Reply::Text(200, "\"" + std::string(kShareAnswerLimit, 'x') + "\""), true,
       "answer longer than", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Script(kTokens, c.reply);
    // Starts with a marker value, so a success that left the output unwritten would fail the
    // comparison with the decoded value.
    Json out = Json{{"untouched", true}};
    Error err = client->ShareRequest(ctx, "ws-1", "POST", "/api/daemon/share/tokens", nullptr,
                                     c.wantOut ? &out : nullptr);
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.wantError), std::string::npos) << err.Message();
    }
    if (c.decoded) {
      EXPECT_EQ(out, *c.decoded);
    }
  }
  // A status-only failure reads exactly so, nothing of the answer's body.
  api.Script(kTokens, Reply::JSON(500, {{"error", "secret detail"}}));
  // Compares the whole message instead of a part, which proves that the body's "secret detail" is
  // not in it.
  EXPECT_EQ(client->ShareRequest(ctx, "ws-1", "POST", "/api/daemon/share/tokens", nullptr, nullptr).Message(),
            "sharing control plane returned status 500");
}

TEST_F(ShareRequestTest, RefusesAnEmptyWorkspaceBeforeSendingAndReturnsTransportErrors) {
  // The workspace is checked before anything goes out: the record of calls stays empty.
  Error err = client->ShareRequest(ctx, "", "GET", "/api/daemon/share/config", nullptr, nullptr);
  EXPECT_EQ(err.Message(), "missing share workspace");
  EXPECT_TRUE(api.Calls().empty());

  // Nobody listens on this port, so the connection fails and the call must hand that failure back
  // as an error.
  auto closed = NewClient("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()));
  EXPECT_TRUE(closed->ShareRequest(ctx, "ws-1", "GET", "/api/daemon/share/config", nullptr, nullptr));
}

}  // namespace
}  // namespace tavix::daemon
