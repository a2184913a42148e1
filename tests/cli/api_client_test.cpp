/*
 * Exercises the API client against a scripted local HTTP server: which headers and bodies it
 * sends, how it decodes answers, and which error kinds, exit codes and sentences its failures lead
 * to. Tests typically register a reply on the fixture's server, call a client method, then look at
 * the recorded request or the returned Error. The fixture, and with it the server, is new for each
 * test, but replies and recorded requests accumulate within one, so checks often take the last
 * request or compare counts. Settings such as the time-out come in through an Env list, not
 * through the process environment.
 */
#include "cli/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include "base/strings.h"
#include "cli/client_version.h"
#include "cli/errors.h"
#include "platform/sysinfo.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/multipart.h"

namespace tavix::cli {

// A record as command code declares one.
struct TestIssue {
  std::string ID;
  std::string Title;
  int Number = 0;
};

// Stops at the first field that fails, so the fields read before it may already be set when an
// error is returned.
Error FromJSON(const Json& j, TestIssue& out) {
  if (Error e = ReadField(j, "id", out.ID)) return e;
  if (Error e = ReadField(j, "title", out.Title)) return e;
  return ReadField(j, "number", out.Number);
}

// The order title, id, number is neither the declaration order nor alphabetical, so the body
// expected in JSONRoundTripForEachVerb matches only if the encoder keeps the order written here.
void to_json(OrderedJson& j, const TestIssue& v) {
  j = OrderedJson{{"title", v.Title}, {"id", v.ID}, {"number", v.Number}};
}

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

// With no variables at all, FormatError gives the English sentences and the client has its default
// time-out of 30s, whatever the machine running the tests has set.
const Env kNoEnv = Env::FromList({});
// LANG alone is enough to make FormatError choose the Chinese sentences.
const Env kChinese = Env::FromList({"LANG=zh_CN.UTF-8"});

// The headers of a request that the client chose, keyed by lower-case name: what the
// transport adds for framing (Host, Content-Length) is left out.
std::map<std::string, std::string> chosenHeaders(const RecordedRequest& rec) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : rec.headers) {
    // Header names are case-insensitive, so lower-casing makes two spellings of one header meet
    // under the same key.
    std::string lower = ToLower(name);
    if (lower == "host" || lower == "content-length") continue;
    // The map can hold one value per name and would hide a repeated header, so a repeat is
    // reported here. It has to be EXPECT, because ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_EQ(out.count(lower), 0u) << "header sent twice: " << name;
    out[lower] = value;
  }
  return out;
}

// The headers that name the client, expected on standard requests whatever the token and workspace
// are. The platform is "cli" unless a test overrides it.
std::map<std::string, std::string> clientHeaders() {
  return {{"x-client-platform", "cli"},
          {"x-client-version", ClientVersion()},
          {"x-client-os", platform::ClientOSName()}};
}

class APIClientTest : public testing::Test {
 protected:
  // The defaults reappear in the expectations as "Bearer tok-1" and "ws-1"; change them together.
  std::shared_ptr<APIClient> client(std::string workspace = "ws-1", std::string token = "tok-1") {
    return NewAPIClient(server.URL(), std::move(workspace), std::move(token), kNoEnv);
  }

  FakeServer server;
  Context ctx = Context::Background();
};

TEST_F(APIClientTest, SendsExactlyTheStandardHeaders) {
  struct Case {
    const char* name;
    std::string token, workspace, agent, task;
    std::map<std::string, std::string> extra;  // expected beyond the client headers
  };
  // An empty string means the value is not set, and its header must then be missing rather than
  // sent empty. Whole maps are compared, so an unexpected header fails a case just as a missing
  // one does.
  const std::vector<Case> cases = {
      {"anonymous", "", "", "", "", {}},
      {"token only", "tok-9", "", "", "", {{"authorization", "Bearer tok-9"}}},
      {"agent context", "tok-9", "ws-2", "ag-1", "task-1",
       {{"authorization", "Bearer tok-9"},
        {"x-workspace-id", "ws-2"},
        {"x-agent-id", "ag-1"},
        {"x-task-id", "task-1"}}},
      {"workspace without agent", "", "ws-2", "", "", {{"x-workspace-id", "ws-2"}}},
  };
  server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}}));
  for (const Case& c : cases) {
    auto cl = NewAPIClient(server.URL(), c.workspace, c.token, kNoEnv);
    cl->AgentID = c.agent;
    cl->TaskID = c.task;
    ASSERT_FALSE(cl->GetJSON(ctx, "/api/me")) << c.name;
    // The server keeps the requests of the earlier cases too, hence the use of the last one below.
    auto reqs = server.RequestsTo("GET", "/api/me");
    ASSERT_FALSE(reqs.empty());
    auto want = clientHeaders();
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(chosenHeaders(reqs.back()), want) << c.name;
  }
}

TEST_F(APIClientTest, OverridesAndExtraHeadersReplaceStandardOnes) {
  server.On("POST", "/api/x", Reply::JSON(200, Json::object()));
  auto cl = client();
  cl->Platform = "daemon";
  cl->Version = "9.9.9";
  cl->OS = "plan9";
  // X-Workspace-ID is also set by the client itself, to ws-1. The caller's value must take its
  // place, not travel beside it; chosenHeaders would report a second copy.
  ASSERT_FALSE(cl->PostJSONWithHeaders(ctx, "/api/x", {{"a", 1}}, nullptr,
                                       {{"X-Workspace-ID", "ws-other"}, {"X-Extra", "1"}}));
  auto rec = server.WaitForRequest("POST", "/api/x");
  ASSERT_TRUE(rec);
  std::map<std::string, std::string> want = {
      {"authorization", "Bearer tok-1"}, {"x-workspace-id", "ws-other"}, {"x-extra", "1"},
      {"x-client-platform", "daemon"},   {"x-client-version", "9.9.9"},  {"x-client-os", "plan9"},
      {"content-type", "application/json"}};
  EXPECT_EQ(chosenHeaders(*rec), want);
}

TEST_F(APIClientTest, BaseURLLosesTrailingSlashes) {
  server.On("GET", "/api/me", Reply::JSON(200, Json::object()));
  // Without the trimming, a base ending in "/" joined to "/api/me" would give a target that starts
  // with two slashes. The query string must come through untouched.
  for (const char* suffix : {"", "/", "//"}) {
    auto cl = NewAPIClient(server.URL() + suffix, "", "", kNoEnv);
    EXPECT_EQ(cl->BaseURL, server.URL());
    ASSERT_FALSE(cl->GetJSON(ctx, "/api/me?x=1"));
    EXPECT_EQ(server.Requests().back().target, "/api/me?x=1");
  }
}

// Every verb sends its method, the body as Go would encode it, and decodes the
// answer into a record, a list of records or a plain Json.
TEST_F(APIClientTest, JSONRoundTripForEachVerb) {
  // The empty method lets this one handler answer all the verbs in the table, and the title it
  // returns is the method it saw.
  server.OnHandler("", "/api/echo", [](const net::ServerRequest& req) {
    Json answer = {{"id", "i-1"}, {"title", req.method}, {"number", 7}, {"unknown", true}};
    net::ServerResponse resp;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = MarshalGo(answer);
    // A second JSON value after the first must not disturb decoding: the first value is taken and
    // the rest ignored. The "unknown" field above likewise has no place in TestIssue and must be
    // skipped.
    resp.body += "\n{\"ignored\": 1}";
    return resp;
  });
  auto cl = client();
  TestIssue sent{"i-0", "a <b> & c", 3};
  using Call = std::function<Error(TestIssue*)>;
  struct Case {
    const char* method;
    bool body;
    Call call;
  };
  const std::vector<Case> cases = {
      {"GET", false, [&](TestIssue* o) { return cl->GetJSON(ctx, "/api/echo", o); }},
      {"GET", false, [&](TestIssue* o) { return cl->GetJSONWithHeaders(ctx, "/api/echo", o).Err; }},
      {"DELETE", false, [&](TestIssue* o) { return cl->DeleteJSONResponse(ctx, "/api/echo", o); }},
      {"POST", true, [&](TestIssue* o) { return cl->PostJSON(ctx, "/api/echo", sent, o); }},
      {"POST", true,
       [&](TestIssue* o) { return cl->PostJSONWithHeaders(ctx, "/api/echo", sent, o, {}); }},
      {"PUT", true, [&](TestIssue* o) { return cl->PutJSON(ctx, "/api/echo", sent, o); }},
      {"PATCH", true, [&](TestIssue* o) { return cl->PatchJSON(ctx, "/api/echo", sent, o); }},
  };
  for (const Case& c : cases) {
    // A new record for each case, so values decoded by an earlier call cannot satisfy the checks.
    TestIssue got;
    Error err = c.call(&got);
    ASSERT_FALSE(err) << c.method << ": " << err.Message();
    EXPECT_EQ(got.ID, "i-1");
    EXPECT_EQ(got.Title, c.method);
    EXPECT_EQ(got.Number, 7);
    RecordedRequest rec = server.Requests().back();
    EXPECT_EQ(rec.method, c.method);
    if (c.body) {
      // Field order of the record, HTML characters escaped as Go's encoder does.
      EXPECT_EQ(rec.body, R"({"title":"a \u003cb\u003e \u0026 c","id":"i-0","number":3})");
      EXPECT_EQ(rec.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(rec.body, "");
      // A request without a body must not announce a content type either.
      EXPECT_FALSE(rec.headers.Has("Content-Type")) << c.method;
    }
  }

  // A plain Json keeps the fields that TestIssue drops, such as "unknown".
  Json raw;
  ASSERT_FALSE(cl->GetJSON(ctx, "/api/echo", &raw));
  EXPECT_EQ(raw["unknown"], true);
}

TEST_F(APIClientTest, DecodesListsAndDeleteWithBodyNeverDecodes) {
  server.On("GET", "/api/issues", Reply::JSON(200, Json::array({{{"id", "a"}}, {{"id", "b"}}})));
  server.On("GET", "/api/null", Reply::Text(200, "null"));
  server.On("GET", "/api/object", Reply::JSON(200, {{"id", "a"}}));
  server.On("DELETE", "/api/issues/a", Reply::Text(200, "not json at all"));
  auto cl = client();

  std::vector<TestIssue> list;
  ASSERT_FALSE(cl->GetJSON(ctx, "/api/issues", &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ID, "b");
  // The list still holds two elements from the call before. A JSON null succeeds and must empty
  // it, not leave the old elements in place.
  ASSERT_FALSE(cl->GetJSON(ctx, "/api/null", &list));
  EXPECT_TRUE(list.empty());
  // A single object is not taken as a list of one; the mismatch is an error.
  Error err = cl->GetJSON(ctx, "/api/object", &list);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot unmarshal object"));

  // The reply is not JSON, yet the call succeeds, because a delete without an output never parses
  // the answer.
  ASSERT_FALSE(cl->DeleteJSONWithBody(ctx, "/api/issues/a", {{"reason", "dup"}}));
  EXPECT_EQ(server.Requests().back().body, R"({"reason":"dup"})");
  ASSERT_FALSE(cl->DeleteJSONWithBody(ctx, "/api/issues/a"));
  // Leaving out the body argument still sends a body, the JSON value null.
  EXPECT_EQ(server.Requests().back().body, "null");
  ASSERT_FALSE(cl->DeleteJSON(ctx, "/api/issues/a"));
}

TEST_F(APIClientTest, EmptyAnswerFailsOnlyWhenDecoded) {
  server.On("GET", "/api/empty", Reply::Status(204));
  server.On("GET", "/api/broken", Reply::Text(200, "{\"id\":"));
  auto cl = client();
  // Without an output pointer the missing body does not matter, so a 204 is a success. With one,
  // the same answer is ErrEOF, as there is nothing to decode.
  EXPECT_FALSE(cl->GetJSON(ctx, "/api/empty"));
  Json out;
  EXPECT_EQ(cl->GetJSON(ctx, "/api/empty", &out), ErrEOF);
  Error err = cl->GetJSON(ctx, "/api/broken", &out);
  ASSERT_TRUE(err);
  // Decoding failures are returned as they are, not as server or network errors.
  EXPECT_EQ(As<HTTPError>(err), nullptr);
  EXPECT_EQ(As<NetworkError>(err), nullptr);
  EXPECT_EQ(ExitCodeFor(err), ExitGeneric);
}

TEST_F(APIClientTest, GetJSONWithHeadersKeepsHeadersWhenDecodingFails) {
  server.On("GET", "/api/page", Reply::Text(200, "oops").WithHeader("X-Total", "42"));
  server.On("GET", "/api/gone", Reply::Status(404).WithHeader("X-Total", "1"));
  auto cl = client();
  Json out;
  // The status is 200 and only the body is bad, so the caller gets both the error and the headers.
  auto page = cl->GetJSONWithHeaders(ctx, "/api/page", &out);
  EXPECT_TRUE(page.Err);
  EXPECT_EQ(page.Headers.Get("x-total"), "42");
  auto gone = cl->GetJSONWithHeaders(ctx, "/api/gone", &out);
  ASSERT_NE(As<HTTPError>(gone.Err), nullptr);
  // A status error, by contrast, returns no headers, although the server did send X-Total.
  EXPECT_TRUE(gone.Headers.empty());
}

// Status errors keep the caller's path and at most 4096 bytes of body, and lead to
// the bilingual sentence and exit code of their kind.
TEST_F(APIClientTest, StatusErrorsBecomeHTTPErrors) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    int exitCode;
    std::string english;
    std::string chinese;
  };
  // The 5000-byte body of the 404 goes past the 4096 bytes kept and so proves the cut. The 422
  // sentence takes in the "error" field of its body, while "boom" from the 500 stays out of the
  // sentence. 401 and 403 differ in kind but share ExitAuth.
  const std::vector<Case> cases = {
      {404, std::string(5000, 'x'), KindNotFound, ExitNotFound,
       "The requested resource was not found. Check the ID, or run the matching `list` command "
       "to see what exists in this workspace.",
       "未找到请求的资源。请核对 ID，或运行对应的 list 命令查看当前 workspace 中已有的内容。"},
      {401, "", KindAuthRequired, ExitAuth,
       "Your session has expired or you are not signed in. Run `tavix login` to sign in again. "
       "On a self-hosted or non-OAuth setup, ask your administrator for valid credentials.",
       "登录已过期或尚未登录。请运行 `tavix login` 重新登录。自托管或非 OAuth "
       "场景请联系管理员获取有效凭证。"},
      {403, "", KindForbidden, ExitAuth,
       "You do not have permission to access this resource. Check that you are in the right "
       "workspace, or ask an administrator to grant access.",
       "无权访问该资源。请确认当前 workspace 是否正确，或联系管理员授予权限。"},
      {422, R"({"error":"name is required"})", KindValidation, ExitValidation,
       "Invalid request: name is required", "请求无效：name is required"},
      {500, "boom", KindServerError, ExitGeneric,
       "The Tavix service is temporarily unavailable (server error). Please try again later; if "
       "it persists, contact support. Re-run with --debug to see the raw server response.",
       "TavixVarnock 服务暂时不可用（服务器错误）。请稍后重试；若持续出现请联系支持。可加 --debug "
       "查看服务器原始响应。"},
  };
  auto cl = client();
  for (const Case& c : cases) {
    // Registering the same path again replaces the reply of the case before.
    server.On("", "/api/issues/x", Reply::Text(c.status, c.body));
    TestIssue out;
    Error err = cl->PatchJSON(ctx, "/api/issues/x", {{"a", 1}}, &out);
    const HTTPError* h = As<HTTPError>(err);
    ASSERT_NE(h, nullptr) << c.status;
    EXPECT_EQ(h->Method, "PATCH");
    EXPECT_EQ(h->Path, "/api/issues/x");
    EXPECT_EQ(h->StatusCode, c.status);
    // substr returns a shorter body whole, so one expression serves both the cut and the uncut
    // cases.
    EXPECT_EQ(h->Body, c.body.substr(0, 4096));
    EXPECT_EQ(h->Kind(), c.kind);
    EXPECT_EQ(ExitCodeFor(err), c.exitCode) << c.status;
    EXPECT_EQ(FormatError(err, false, kNoEnv), c.english);
    EXPECT_EQ(FormatError(err, false, kChinese), c.chinese);
  }
}


TEST(APIClientNetworkTest, RefusedConnectionIsANetworkError) {
  // Nothing is meant to listen on this port, so the connection is refused at once instead of
  // timing out.
  const std::string server = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto cl = NewAPIClient(server, "", "", kNoEnv);
  Error err = cl->PostJSON(Context::Background(), "/api/issues?x=1", {{"a", 1}});
  const NetworkError* n = As<NetworkError>(err);
  ASSERT_NE(n, nullptr) << err.Message();
  EXPECT_EQ(n->Kind, KindNetworkRefused);
  // The operation is the method and path; the query "?x=1" of the request is dropped.
  EXPECT_EQ(n->Op, "POST /api/issues");
  EXPECT_EQ(ExitCodeFor(err), ExitNetwork);
  // The sentence, then the address that did not answer.
  EXPECT_EQ(FormatError(err, false, kNoEnv),
            "Could not connect to the Tavix server. Make sure the server address is correct and "
            "reachable.\nServer: " + server);
  EXPECT_EQ(FormatError(err, false, kChinese),
            "无法连接到 Tavix 服务器。请确认服务器地址正确且网络可达。\n服务器：" + server);
}

TEST_F(APIClientTest, MalformedURLIsReturnedUnchanged) {
  // The .invalid domain is reserved and has no hosts, so connecting could not succeed. That the
  // error is no NetworkError shows the ftp scheme being turned down as a bad URL, which gives the
  // generic exit code.
  auto cl = NewAPIClient("ftp://example.invalid", "", "", kNoEnv);
  Error err = cl->GetJSON(ctx, "/api/me");
  ASSERT_TRUE(err);
  EXPECT_EQ(As<NetworkError>(err), nullptr);
  EXPECT_EQ(ExitCodeFor(err), ExitGeneric);
}

TEST_F(APIClientTest, EndedContextIsANetworkErrorWithoutRequest) {
  auto cl = client();
  auto [canceled, cancel] = WithCancel(ctx);
  // The context has ended before the call starts, so the client must fail without contacting the
  // server, as the empty request list confirms.
  cancel();
  Error err = cl->GetJSON(canceled, "/api/me");
  const NetworkError* n = As<NetworkError>(err);
  ASSERT_NE(n, nullptr);
  // Cancellation is filed under the offline kind, not under KindNetworkTimeout.
  EXPECT_EQ(n->Kind, KindNetworkOffline);
  EXPECT_EQ(ExitCodeFor(err), ExitNetwork);
  EXPECT_TRUE(server.Requests().empty());
}

// The time-out of TAVIX_HTTP_TIMEOUT ends a request to a server that never answers
// at that time, and is reported as a time-out.
TEST_F(APIClientTest, SilentServerEndsAtTheTimeout) {
  server.On("", "/api/slow", Reply::Hang());
  auto cl = NewAPIClient(server.URL(), "", "", Env::FromList({"TAVIX_HTTP_TIMEOUT=300ms"}));
  auto start = Clock::now();
  Error err = cl->GetJSON(ctx, "/api/slow");
  auto elapsed = Clock::now() - start;
  // The lower bound sits 10ms under the 300ms setting to allow for timer precision. The upper one
  // is wide so that a slow machine does not fail the test; it only shows that the wait ends.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 10s);  // the server never answers
  const NetworkError* n = As<NetworkError>(err);
  ASSERT_NE(n, nullptr) << err.Message();
  EXPECT_EQ(n->Kind, KindNetworkTimeout);
  EXPECT_EQ(ExitCodeFor(err), ExitNetwork);
  EXPECT_THAT(FormatError(err, false, kNoEnv), HasSubstr("Request timed out"));
}

TEST(APIClientTimeoutTest, HTTPTimeoutForms) {
  struct Case {
    const char* value;  // nullptr: unset
    Duration want;
  };
  // A bare number counts as seconds, with blanks around it and a plus sign allowed: " 90 " and
  // "+90" both give 90s. Otherwise a number needs a unit, and units can be chained, as in 1m30s.
  // Zero, negative and unreadable values, including the unknown unit in "1d", fall back to 30s
  // rather than turning the time-out off.
  const std::vector<Case> cases = {
      {nullptr, 30s}, {"", 30s},     {"   ", 30s},  {"0", 30s},       {"-5s", 30s},
      {"-5", 30s},    {"abc", 30s},  {"90", 90s},   {" 90 ", 90s},    {"+90", 90s},
      {"2m", 120s},   {"1.5s", 1500ms}, {"1m30s", 90s}, {"45s", 45s}, {"1d", 30s},
      // More seconds than a duration can hold is no usable value either.
      {"99999999999999", 30s},
  };
  for (const Case& c : cases) {
    Env env = c.value ? Env::FromList({std::string("TAVIX_HTTP_TIMEOUT=") + c.value}) : kNoEnv;
    std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(httpTimeout(env), c.want) << label;
    // The context gets 5s more than the HTTP client, 95s for a setting of 90, so the client's own
    // time-out strikes first.
    EXPECT_EQ(APITimeout(env), c.want + 5s) << label;
    EXPECT_EQ(NewAPIClient("http://h", "", "", env)->HTTPClient.Timeout(), c.want) << label;
  }
  Env ninety = Env::FromList({"TAVIX_HTTP_TIMEOUT=90"});
  // The floor is 90s + 5s = 95s: a request for 60s is raised to it, while 150s is already above
  // and stays.
  EXPECT_EQ(AtLeastAPITimeout(60s, ninety), 95s);
  EXPECT_EQ(AtLeastAPITimeout(150s, ninety), 150s);
}

TEST(APIClientTimeoutTest, HugeTimeoutsSaturateAndRequestsStillWork) {
  FakeServer server;
  server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u1"}}));
  // The largest duration there is, and more seconds than fit one: each is held at a
  // bound that no deadline computed from it can overflow.
  for (const char* value : {"2562047h47m16.854775807s", "9223372036"}) {
    Env env = Env::FromList({std::string("TAVIX_HTTP_TIMEOUT=") + value});
    // At least a year shows that the value was held at a high bound and did not fall back to the
    // 30s default.
    EXPECT_GE(httpTimeout(env), std::chrono::hours(24 * 365)) << value;
    // Strictly greater: the context must still outlast the client when both are near the bound.
    EXPECT_GT(APITimeout(env), httpTimeout(env)) << value;
    auto cl = NewAPIClient(server.URL(), "", "", env);
    auto [ctx, cancel] = APIContext(Context::Background(), env);
    Json me;
    // A real request proves the point: a deadline that had wrapped round would lie in the past and
    // end the call at once.
    Error err = cl->GetJSON(ctx, "/api/me", &me);
    cancel();
    EXPECT_FALSE(err) << value << ": " << err.Message();
    EXPECT_EQ(me["id"], "u1") << value;
  }
}

TEST(APIClientTimeoutTest, APIContextExpiresAfterAPITimeout) {
  Env env = Env::FromList({"TAVIX_HTTP_TIMEOUT=2m"});
  // The deadline is 2m + 5s = 125s after a moment that lies between this reading and the one in
  // the second check. Bracketing it this way needs no tolerance.
  auto before = Clock::now();
  auto [ctx, cancel] = APIContext(Context::Background(), env);
  auto deadline = ctx.Deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline - before, 125s);
  EXPECT_LE(*deadline - Clock::now(), 125s);
  cancel();
  EXPECT_TRUE(ctx.Done());

  // A parent that ends first ends the child.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = APIContext(parent, env);
  cancelParent();
  EXPECT_TRUE(child.Done());
  cancelChild();
}

TEST_F(APIClientTest, DownloadChoosesHeadersByURLForm) {
  server.On("GET", "/api/attachments/a1", Reply::Text(200, "relative bytes"));
  server.On("GET", "/store/obj", Reply::Text(200, "storage bytes"));
  auto cl = client();

  // A relative path is joined to BaseURL and sent as a standard request, with token and workspace.
  auto rel = cl->DownloadFile(ctx, "/api/attachments/a1");
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, "relative bytes");
  auto relReq = server.Requests().back();
  EXPECT_EQ(relReq.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(relReq.Header("X-Workspace-ID"), "ws-1");

  // An absolute URL gets none of the client's headers, even though it points at the same host
  // here. The form of the URL decides, not the host, which keeps the token from going to a storage
  // service. The signature in the query has to do instead.
  auto abs = cl->DownloadFile(ctx, server.URL() + "/store/obj?sig=1");
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(*abs, "storage bytes");
  EXPECT_TRUE(chosenHeaders(server.Requests().back()).empty());

  // Only the lower-case schemes count as absolute: this one is a path under BaseURL
  // and goes to our server with the standard headers.
  server.On("GET", "/dl/*", Reply::Text(200, "under base"));
  // Works on a copy, so the changed BaseURL does not reach cl.
  APIClient under = *cl;
  // Assigned directly, the base keeps its trailing slash, which NewAPIClient would have trimmed.
  // The joined target needs it, since the argument does not start with one.
  under.BaseURL = server.URL() + "/dl/";
  auto shouted = under.DownloadFile(ctx, "HTTPS://storage.invalid/obj");
  ASSERT_TRUE(shouted) << shouted.error().Message();
  EXPECT_EQ(*shouted, "under base");
  EXPECT_EQ(server.Requests().back().target, "/dl/HTTPS://storage.invalid/obj");
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer tok-1");

  // A default-constructed client has an empty BaseURL. The call must fail before sending, which
  // the unchanged request count checks.
  APIClient bare;
  std::size_t before = server.Requests().size();
  auto noBase = bare.DownloadFile(ctx, "/api/attachments/a1");
  ASSERT_FALSE(noBase);
  EXPECT_EQ(noBase.error().Message(),
            "download URL \"/api/attachments/a1\" is relative but client has no BaseURL");
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(APIClientTest, DownloadStatusErrorNamesTheWholeURL) {
  server.On("GET", "/store/missing", Reply::Text(404, "no such key"));
  auto cl = client();
  std::string url = server.URL() + "/store/missing";
  auto got = cl->DownloadFile(ctx, url);
  ASSERT_FALSE(got);
  const HTTPError* h = As<HTTPError>(got.error());
  ASSERT_NE(h, nullptr);
  // For an absolute URL the error's Path holds the whole URL, because the path alone would not say
  // which host answered.
  EXPECT_EQ(h->Path, url);
  EXPECT_EQ(ExitCodeFor(got.error()), ExitNotFound);
}

// A body over the limit is refused rather than cut short; exactly the limit passes.
TEST_F(APIClientTest, DownloadOverTheLimitFails) {
  // 524288000 is 500 * 1024 * 1024. The test passes its own limit of 3 MiB to downloadFileLimited
  // instead of moving that much data.
  EXPECT_EQ(kMaxDownloadBytes, 524288000u);
  constexpr std::size_t limit = std::size_t{3} << 20;
  server.On("GET", "/exact", Reply::Status(200, std::string(limit, 'a')));
  // One byte over is the smallest body that must fail; with the exact case it pins the comparison
  // on both sides.
  server.On("GET", "/over", Reply::Status(200, std::string(limit + 1, 'a')));
  auto cl = client();
  auto exact = cl->downloadFileLimited(ctx, "/exact", limit);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), limit);
  auto over = cl->downloadFileLimited(ctx, "/over", limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "download exceeds 3 MiB");
  EXPECT_EQ(ExitCodeFor(over.error()), ExitGeneric);
}

TEST_F(APIClientTest, HealthCheckSendsNoStandardHeaders) {
  // The replies are given out in order, so the first HealthCheck below sees the 200 and the second
  // the 503. Blanks around the body are trimmed in both the result and the error text.
  server.OnSequence("GET", "/health", {Reply::Text(200, "  ok\n"), Reply::Text(503, " down ")});
  auto cl = client();
  auto up = cl->HealthCheck(ctx);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(*up, "ok");
  EXPECT_TRUE(chosenHeaders(server.Requests().back()).empty());
  auto down = cl->HealthCheck(ctx);
  ASSERT_FALSE(down);
  const HTTPError* h = As<HTTPError>(down.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Message(), "GET /health returned 503: down");
}

TEST_F(APIClientTest, ImportSkillFileSendsAMultipartForm) {
  server.On("POST", "/api/skills/import", Reply::JSON(201, {{"id", "sk-1"}}));
  auto cl = client();
  // The length is given because the data holds a NUL byte, at which a plain C string would end: 2
  // + 2 + 1 + 6 = 11 bytes.
  std::string archive("PK\x03\x04\0binary", 11);
  for (std::string mode : {"overwrite", ""}) {
    Json out;
    ASSERT_FALSE(cl->ImportSkillFile(ctx, archive, "dist/skills/my-skill.zip", mode, &out));
    EXPECT_EQ(out["id"], "sk-1");
    RecordedRequest rec = server.Requests().back();
    auto headers = chosenHeaders(rec);
    EXPECT_THAT(headers["content-type"], HasSubstr("multipart/form-data; boundary="));
    // The boundary is not fixed by the test, so the header is checked by its prefix and then
    // removed, which lets the remaining headers be compared exactly.
    headers.erase("content-type");
    auto want = clientHeaders();
    want.insert({{"authorization", "Bearer tok-1"}, {"x-workspace-id", "ws-1"}});
    EXPECT_EQ(headers, want);
    auto parts = testsupport::ParseMultipartForm(rec.Header("Content-Type"), rec.body);
    ASSERT_TRUE(parts) << parts.error().Message();
    // An empty mode leaves the on_conflict part out altogether instead of sending it with no
    // value.
    ASSERT_EQ(parts->size(), mode.empty() ? 1u : 2u);
    EXPECT_EQ((*parts)[0].name, "file");
    // Only the last component of the path is sent, so the server does not see the caller's
    // directories.
    EXPECT_EQ((*parts)[0].filename, "my-skill.zip");
    EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
    EXPECT_EQ((*parts)[0].data, archive);
    if (!mode.empty()) {
      EXPECT_EQ((*parts)[1].name, "on_conflict");
      EXPECT_FALSE((*parts)[1].has_filename);
      EXPECT_EQ((*parts)[1].data, mode);
    }
  }
  server.On("POST", "/api/skills/import", Reply::JSON(409, {{"error", "exists"}}));
  Error err = cl->ImportSkillFile(ctx, archive, "a.zip", "", nullptr);
  const HTTPError* h = As<HTTPError>(err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Path, "/api/skills/import");
}

// Uploads may outlast the ordinary time-out when the context allows more; plain JSON
// requests keep the client's own.
TEST_F(APIClientTest, SkillImportStretchesTheTimeoutToTheDeadline) {
  // The numbers must keep their order: 200ms client time-out < 600ms delay < 5s deadline. The
  // import then passes only if its time-out is stretched, and the GET fails only if it is not.
  server.On("POST", "/api/skills/import", Reply::JSON(200, Json::object()).WithDelay(600ms));
  server.On("GET", "/api/slow", Reply::JSON(200, Json::object()).WithDelay(600ms));
  auto cl = NewAPIClient(server.URL(), "", "", Env::FromList({"TAVIX_HTTP_TIMEOUT=200ms"}));
  auto [deadlineCtx, cancel] = WithTimeout(ctx, 5s);
  Error importErr = cl->ImportSkillFile(deadlineCtx, "x", "a.zip", "", nullptr);
  EXPECT_FALSE(importErr) << importErr.Message();
  Error getErr = cl->GetJSON(deadlineCtx, "/api/slow");
  const NetworkError* n = As<NetworkError>(getErr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Kind, KindNetworkTimeout);
  cancel();
  // This context has no deadline, so there is nothing to stretch to and the 200ms stay.
  EXPECT_EQ(cl->stretchedClient(ctx).Timeout(), 200ms);
  // The import must not have altered the shared client; stretching applies to its own request
  // alone.
  EXPECT_EQ(cl->HTTPClient.Timeout(), 200ms);
}

// The token never shows in an error's text or its debug detail, even when the server
// echoes it back or the token itself is unusable.
TEST_F(APIClientTest, TokenNeverAppearsInErrors) {
  const std::string token = "tvx_secret_0123456789";
  std::string echo = R"({"error":"token )" + token + R"( is revoked"})";
  server.On("GET", "/api/me", Reply::Text(401, echo));
  auto cl = client("ws-1", token);
  Error err = cl->GetJSON(ctx, "/api/me");
  ASSERT_NE(As<HTTPError>(err), nullptr);
  EXPECT_EQ(ExitCodeFor(err), ExitAuth);
  EXPECT_THAT(err.Message(), HasSubstr("[REDACTED]"));
  EXPECT_THAT(err.Message(), Not(HasSubstr(token)));
  // The second argument turns on the debug detail, which may quote the raw answer and so needs the
  // same check.
  EXPECT_THAT(FormatError(err, true, kNoEnv), Not(HasSubstr(token)));

  // A token near the end of a long body must not leave a prefix behind after the cut.
  server.On("GET", "/api/long", Reply::Text(400, std::string(4090, 'x') + token));
  err = cl->GetJSON(ctx, "/api/long");
  // The 4096-byte cut falls 4096 - 4090 = 6 bytes into the token. If the cut came before the
  // redaction, "tvx_se" would remain, and a search for the whole token would miss it, so the test
  // looks for those six characters.
  EXPECT_THAT(err.Message(), Not(HasSubstr(token.substr(0, 6))));

  // A 200 answer that quotes the token back and does not decode: the decoder's excerpt
  // of the broken value must not carry the token either.
  server.On("GET", "/api/echo", Reply::Text(200, R"({"you": ")" + token));
  Json out;
  err = cl->GetJSON(ctx, "/api/echo", &out);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("[REDACTED]"));
  EXPECT_THAT(FormatError(err, true, kNoEnv), Not(HasSubstr(token)));
  // This answer is broken twice: id is a number where FromJSON reads a string, and a raw control
  // byte is not allowed inside a JSON string. Whichever is reported, the token in the title must
  // stay out of the text.
  TestIssue issue;
  server.On("GET", "/api/issue", Reply::Text(200, R"({"id": 1, "title": ")" + token + "\x01\"}"));
  err = cl->GetJSON(ctx, "/api/issue", &issue);
  ASSERT_TRUE(err);
  EXPECT_THAT(FormatError(err, true, kNoEnv), Not(HasSubstr(token)));

  // A line break in a header value would end that header and start another, so such a token cannot
  // be sent. The call must fail before any request goes out and must not quote the token while
  // saying why.
  auto bad = client("ws-1", "tvx_line\r\nX-Injected: 1");
  std::size_t before = server.Requests().size();
  err = bad->GetJSON(ctx, "/api/me");
  ASSERT_TRUE(err);
  EXPECT_THAT(FormatError(err, true, kNoEnv), Not(HasSubstr("tvx_line")));
  EXPECT_EQ(server.Requests().size(), before);
}

}  // namespace
}  // namespace tavix::cli
