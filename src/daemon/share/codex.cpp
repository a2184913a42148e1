/*
 * Turns a stored Codex credential key into typed tokens and back, and prepares what goes out with
 * them: request headers, a streaming body and the form that trades a refresh token for a new
 * access token. ParseCodexKey accepts two layouts, while CodexKey writes just the flat one, which
 * ParseCodexKey can read again. No state is kept between calls, so a caller of RefreshCodexToken
 * has to join its answer with the account id already held before writing a new key.
 */
#include "daemon/share/codex.h"

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "net/url.h"

namespace tavix::shareendpoint {
namespace {

constexpr std::size_t kMaxTokenAnswer = std::size_t{1} << 20;

// Absent, null and wrongly typed members all come back as an empty string, so callers need a
// single emptiness test; ParseCodexKey has to check the types itself beforehand to tell these
// cases apart.
std::string stringMember(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Result<CodexCredentials> ParseCodexKey(std::string_view key) {
  auto doc = ParseJSON(key);
  if (!doc || !doc->is_object()) return Fail(NewError("codex credentials must be the content of ~/.codex/auth.json"));
  // A member of the wrong type fails the whole decoding, as the file's reader does.
  for (const Json* object : {&*doc, doc->contains("tokens") ? &(*doc)["tokens"] : nullptr}) {
    if (!object || object->is_null()) continue;
    if (!object->is_object()) return Fail(NewError("codex credentials must be the content of ~/.codex/auth.json"));
    // Both objects are checked although only one is used, so a numeric top-level account_id fails
    // a key whose tokens object is complete.
    for (const char* k : {"access_token", "refresh_token", "account_id"}) {
      auto it = object->find(k);
      if (it != object->end() && !it->is_null() && !it->is_string()) {
        return Fail(NewError("codex credentials must be the content of ~/.codex/auth.json"));
      }
    }
  }
  const Json* source = &*doc;
  // The layouts are never mixed: a key with flat tokens and an empty tokens object fails below as
  // missing its tokens, while a null tokens leaves the flat members in use.
  if (auto it = doc->find("tokens"); it != doc->end() && it->is_object()) source = &*it;
  CodexCredentials creds{TrimSpace(stringMember(*source, "access_token")),
                         TrimSpace(stringMember(*source, "refresh_token")),
                         TrimSpace(stringMember(*source, "account_id"))};
  if (creds.AccessToken.empty() || creds.RefreshToken.empty()) {
    return Fail(NewError("codex credentials are missing access_token or refresh_token"));
  }
  return creds;
}

std::string CodexKey(const CodexCredentials& creds) {
  OrderedJson j;
  j["access_token"] = creds.AccessToken;
  j["account_id"] = creds.AccountID;
  j["refresh_token"] = creds.RefreshToken;
  return MarshalGo(j);
}

net::HttpHeaders CodexForwardHeaders(const CodexCredentials& creds) {
  net::HttpHeaders h;
  h.Set("Authorization", "Bearer " + creds.AccessToken);
  h.Set("Accept", "application/json");
  h.Set("OpenAI-Beta", "codex-1");
  h.Set("originator", "codex_cli_rs");
  h.Set("User-Agent", "codex_cli_rs/0.131.0");
  h.Set("version", "0.131.0");
  if (!creds.AccountID.empty()) h.Set("ChatGPT-Account-ID", creds.AccountID);
  return h;
}

std::string ForceCodexStream(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return std::string(body);
  auto it = doc->find("stream");
  // Only the boolean true counts as already streaming; false, 1 or the string "true" is
  // overwritten.
  if (it != doc->end() && it->is_boolean() && it->get<bool>()) return std::string(body);
  (*doc)["stream"] = true;
  return MarshalGo(*doc);
}

Result<CodexCredentials> RefreshCodexToken(const Context& ctx, const net::HttpClient& transport,
                                           const std::string& tokenURL, const std::string& refreshToken,
                                           const std::string& clientID) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = tokenURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  // Escaping keeps an & or = inside a value from splitting the form.
  req.body = "client_id=" + net::QueryEscape(clientID) + "&grant_type=refresh_token&refresh_token=" +
             net::QueryEscape(refreshToken) + "&scope=" + net::QueryEscape("openid profile email offline_access");
  req.body_limit = kMaxTokenAnswer;
  auto resp = transport.WithTimeout(std::chrono::seconds(20)).WithoutRedirects().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // With redirects off, a 302 arrives here as an ordinary status and fails like a 400 does.
  if (resp->status >= 300) return Fail(Errorf("codex token refresh returned status {}", resp->status));
  auto doc = DecodeFirstJSON(resp->body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal {} into token answer", doc->type_name()));
  CodexCredentials fresh;
  fresh.AccessToken = TrimSpace(stringMember(*doc, "access_token"));
  fresh.RefreshToken = TrimSpace(stringMember(*doc, "refresh_token"));
  if (fresh.AccessToken.empty()) return Fail(NewError("codex token refresh returned no access_token"));
  return fresh;
}

}  // namespace tavix::shareendpoint
