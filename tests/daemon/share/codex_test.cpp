/*
 * Exercises the path of a Codex credential: key text is parsed into CodexCredentials, which supply
 * the request headers and can be written back as a flat key. The parsing, header and body checks
 * work on plain values, while the refresh test posts to a local FakeServer. A refresh yields new
 * credentials without an account id, so whoever stores them has to carry the old one over.
 */
#include "daemon/share/codex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_server.h"

namespace tavix::shareendpoint {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

TEST(CodexKeyTest, BothLayoutsAndTheirRefusals) {
  const CodexCredentials want{"acc", "ref", "acct-1"};
  struct Case {
    std::string name, key;
    std::optional<CodexCredentials> want;
    std::string error;
  };
  // Two kinds of refusal: this message is for text that does not decode to the expected shape (no
  // JSON, an array, a number as token), the next for a well-formed object that lacks a token.
  const std::string notFile = "codex credentials must be the content of ~/.codex/auth.json";
  const std::string missing = "codex credentials are missing access_token or refresh_token";
  // When a tokens object is present it alone decides. In the row with an empty access token inside
  // it, the top-level "a" is not used as a fallback, so the key is refused.
  const std::vector<Case> cases = {
      {"flat", R"({"access_token":" acc ","refresh_token":"ref","account_id":"acct-1"})", want, ""},
      {"credential file", R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"x","access_token":"acc","refresh_token":"ref","account_id":"acct-1"},"last_refresh":"2026-01-01T00:00:00Z"})", want, ""},
      {"tokens win over the top level", R"({"access_token":"old","refresh_token":"old","tokens":{"access_token":"acc","refresh_token":"ref","account_id":"acct-1"}})", want, ""},
      {"no account id", R"({"access_token":"acc","refresh_token":"ref"})", CodexCredentials{"acc", "ref", ""}, ""},
      {"tokens with an empty access token", R"({"access_token":"a","refresh_token":"r","tokens":{"access_token":"","refresh_token":"r"}})", std::nullopt, missing},
      {"no refresh token", R"({"access_token":"a"})", std::nullopt, missing},
      {"no JSON", "access=a", std::nullopt, notFile},
      {"not an object", R"(["a"])", std::nullopt, notFile},
      {"a token of the wrong type", R"({"access_token":1,"refresh_token":"r"})", std::nullopt, notFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCodexKey(c.key);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The flat layout written back reads as the same credentials.
  EXPECT_EQ(CodexKey(want), R"({"access_token":"acc","account_id":"acct-1","refresh_token":"ref"})");
  // An empty account id is written as an empty string, not left out, and the keys come in
  // alphabetical order, so exact text comparison works.
  EXPECT_EQ(CodexKey({"a", "r", ""}), R"({"access_token":"a","account_id":"","refresh_token":"r"})");
  EXPECT_EQ(ParseCodexKey(CodexKey(want)).value(), want);
}

TEST(CodexKeyTest, RequestHeadersAndStreamedBodies) {
  net::HttpHeaders h = CodexForwardHeaders({"acc", "ref", "acct-1"});
  EXPECT_EQ(h.Get("Authorization"), "Bearer acc");
  EXPECT_EQ(h.Get("ChatGPT-Account-ID"), "acct-1");
  EXPECT_EQ(h.Get("OpenAI-Beta"), "codex-1");
  EXPECT_FALSE(h.Has("Content-Type"));
  // Without an account id the header is absent altogether, not sent with an empty value.
  EXPECT_FALSE(CodexForwardHeaders({"acc", "ref", ""}).Has("ChatGPT-Account-ID"));

  // A changed body is serialised anew, with sorted keys, and 1.5 keeps its form.
  EXPECT_EQ(ForceCodexStream(R"({"model":"m","stream":false,"input":[1.5]})"),
            R"({"input":[1.5],"model":"m","stream":true})");
  EXPECT_EQ(ForceCodexStream(R"({"model":"m"})"), R"({"model":"m","stream":true})");
  // When stream is already true the body comes back byte for byte, with its spacing and key order
  // kept. Text that is not a JSON object passes through in the same way.
  EXPECT_EQ(ForceCodexStream(R"({"stream": true, "b":1})"), R"({"stream": true, "b":1})");
  EXPECT_EQ(ForceCodexStream("not json"), "not json");
  EXPECT_EQ(ForceCodexStream("[1]"), "[1]");
}

TEST(CodexRefreshTest, TheRefreshGrantAndItsFailures) {
  FakeServer auth;
  auth.On("POST", "/oauth/token", Reply::JSON(200, {{"access_token", " new "}, {"refresh_token", "next"}}));
  auth.On("POST", "/no-access", Reply::JSON(200, {{"access_token", ""}, {"refresh_token", "next"}}));
  auth.On("POST", "/refused", Reply::JSON(400, {{"error", "invalid_grant"}}));
  // A 307 asks the client to repeat the POST with its body. The target here would answer 200 with
  // a token, so a followed redirect would show up as a success and as a second request to
  // /oauth/token.
  auth.On("POST", "/moved", Reply::Status(307).WithHeader("Location", auth.URL() + "/oauth/token"));
  net::HttpClient client(5s);

  auto fresh = RefreshCodexToken(Context::Background(), client, auth.URL() + "/oauth/token", "old refresh", "client-1");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // The access token is trimmed from " new ", and the account id is empty because the reply
  // carries none.
  EXPECT_EQ(*fresh, (CodexCredentials{"new", "next", ""}));
  auto sent = auth.WaitForRequest("POST", "/oauth/token");
  ASSERT_TRUE(sent);
  // The space in "old refresh" checks the form encoding, where it becomes a plus sign.
  EXPECT_EQ(sent->body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=old+refresh&scope=openid+profile+email+offline_access");
  EXPECT_EQ(sent->Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent->Header("Accept"), "application/json");

  EXPECT_EQ(RefreshCodexToken(Context::Background(), client, auth.URL() + "/no-access", "r").error().Message(),
            "codex token refresh returned no access_token");
  EXPECT_EQ(RefreshCodexToken(Context::Background(), client, auth.URL() + "/refused", "r").error().Message(),
            "codex token refresh returned status 400");
  // The form carries the refresh token: a redirect is not followed with it.
  EXPECT_EQ(RefreshCodexToken(Context::Background(), client, auth.URL() + "/moved", "r").error().Message(),
            "codex token refresh returned status 307");
  EXPECT_EQ(auth.RequestsTo("POST", "/oauth/token").size(), 1u);
}

}  // namespace
}  // namespace tavix::shareendpoint
