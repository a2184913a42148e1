// A lent Codex subscription: the content of the Codex program's credential file, kept as
// the key of a "codex" upstream, and what requests to the Codex backend need of it
// (their headers, a body that always asks for a stream, the OAuth refresh of an
// expired access token).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace tavix::shareendpoint {

// ChatGPT's Codex responses endpoint and OpenAI's OAuth token endpoint, and the Codex
// program's public OAuth client id (a client identifier, not a secret), used when the
// server's settings leave them empty.
inline constexpr const char* kDefaultCodexResponsesURL = "https://chatgpt.com/backend-api/codex/responses";
inline constexpr const char* kDefaultCodexTokenURL = "https://auth.openai.com/oauth/token";
inline constexpr const char* kCodexOAuthClientID = "app_EMoamEEZ73f0CkXaXp7hrann";

struct CodexCredentials {
  std::string AccessToken;
  std::string RefreshToken;
  std::string AccountID;
  friend bool operator==(const CodexCredentials&, const CodexCredentials&) = default;
};

// Reads a key in either layout: flat (`access_token`, `refresh_token`, `account_id`) or
// the credential file's, with the three under `tokens` (which then win, empty values
// included). Values are trimmed; the account id may be empty.
Result<CodexCredentials> ParseCodexKey(std::string_view key);

// The flat layout written after a refresh: exactly `access_token`, `account_id`,
// `refresh_token`, in that order.
std::string CodexKey(const CodexCredentials& creds);

// The headers of every request to the Codex backend (no content type, nothing of the
// consumer's request).
net::HttpHeaders CodexForwardHeaders(const CodexCredentials& creds);

// The body with `stream` set to true (compact, members sorted), or unchanged when it
// already asks for a stream or is no JSON object: the backend always answers with
// events.
std::string ForceCodexStream(std::string_view body);

// The refresh-token grant at the token URL (20 s in all, never following a redirect,
// since the form carries the refresh token). Gives the new access token and the new
// refresh token (which may be empty); the account id is left empty.
Result<CodexCredentials> RefreshCodexToken(const Context& ctx, const net::HttpClient& transport,
                                           const std::string& tokenURL, const std::string& refreshToken,
                                           const std::string& clientID = kCodexOAuthClientID);

}  // namespace tavix::shareendpoint
