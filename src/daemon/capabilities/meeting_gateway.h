// The meeting engine's model: one user turn (a prompt and, when transcribing, one MP3
// chunk) posted to the chat-completions endpoint of the platform's model gateway,
// whose address and key come from the task agent's environment.
//
// The key travels only over https, or over plain http to a loopback address (the
// shared-billing router listens there), and never across a redirect: the client does
// not follow one, and a redirect answer is an error.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace tavix::daemon::meetingprocessing {

// The one operation through which the engine reaches a model.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // The answer text; `audio` empty sends a text-only request.
  virtual tavix::Result<std::string> Complete(const Context& ctx, const std::string& prompt,
                                              const std::string& audio) = 0;
};

// "meeting_gateway_invalid_response": a malformed answer, told apart by identity.
extern const Error errInvalidGatewayResponse;

inline constexpr Duration kGatewayTimeout = std::chrono::seconds(180);
inline constexpr std::size_t kGatewayRequestLimit = 6000000;
inline constexpr std::size_t kGatewayAnswerLimit = 12582912;

struct Gateway : ModelClient {
  std::string BaseURL;
  std::string Key;
  std::string Model;     // empty: "gemini-2.5-flash"
  std::string Endpoint;  // empty: derived from BaseURL
  net::HttpHeaders Headers;
  std::shared_ptr<net::HttpClient> Client;  // empty: one with the same settings per request
  std::shared_ptr<Clock> clock;             // the retry waits; empty: the system clock

  tavix::Result<std::string> Complete(const Context& ctx, const std::string& prompt, const std::string& audio) override;
  // The request URL (Endpoint, or the one derived from BaseURL).
  std::string requestURL() const;
};

// The gateway of an agent environment, or "meeting_gateway_unavailable".
tavix::Result<Gateway> GatewayFromEnv(const std::map<std::string, std::string>& env);

// Whether a URL may carry the key: https, or http to a loopback host.
bool keySafeURL(const std::string& url);

// The answer text of a chat-completions or responses-shaped body.
tavix::Result<std::string> parseGatewayResponse(const std::string& body);

}  // namespace tavix::daemon::meetingprocessing
