// The meeting model gateway: request body, endpoint, retries and the two answer shapes.
#include "daemon/capabilities/meeting_gateway.h"

#include "base/json.h"
#include "base/strings.h"
#include "net/proxy.h"
#include "net/url.h"

namespace tavix::daemon::meetingprocessing {
namespace {

// Asks a language model over HTTP for one answer text. GatewayFromEnv turns environment variables
// into a Gateway; Complete builds the JSON body, posts it to the address from requestURL and
// passes a 200 body to parseGatewayResponse. The key has to pass keySafeURL twice, once against
// the configured base and again against the final address just before sending. Failures come back
// as named errors, and rate limits, server errors and transport errors are retried first.
const Error errUnavailable = NewError("meeting_gateway_unavailable");

// Upper-cases the first letter and the one after each hyphen, and lower-cases the rest. An
// underscore starts no new word, so "TAVIX_TASK_ID" becomes "Tavix_task_id", the spelling
// GatewayFromEnv uses for the task id header.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Unset and set-but-empty both give an empty string, so callers test only for emptiness.
std::string envValue(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// The extern declaration in the header gives this const external linkage; without it, the name
// would be private to this source file.
const Error errInvalidGatewayResponse = NewError("meeting_gateway_invalid_response");

bool keySafeURL(const std::string& url) {
  tavix::Result<net::URL> u = net::ParseURL(url);
  if (!u || u->Hostname().empty()) return false;
  if (u->Scheme == "https") return true;
  return u->Scheme == "http" && net::IsLoopbackHost(u->Hostname());
}

tavix::Result<Gateway> GatewayFromEnv(const std::map<std::string, std::string>& env) {
  std::string base = envValue(env, "TAVIX_CODEX_GATEWAY_BASE_URL");
  std::string key = envValue(env, "TAVIX_CODEX_GATEWAY_KEY");
  // Address and key are taken as a pair: if either is missing, both are replaced, so one gateway's
  // key is not sent to the other's address.
  if (base.empty() || key.empty()) {
    base = envValue(env, "TAVIX_CLAUDE_GATEWAY_BASE_URL");
    key = envValue(env, "TAVIX_CLAUDE_GATEWAY_KEY");
  }
  // Plain http only to this machine: the key must not cross a network in the clear.
  if (key.empty() || !keySafeURL(base)) return Fail(errUnavailable);
  Gateway g;
  g.BaseURL = base;
  g.Key = key;
  if (std::string task = envValue(env, "TAVIX_GATEWAY_TASK_ID"); !task.empty()) g.Headers.Set("Tavix_task_id", task);
  for (const std::string& line : Split(envValue(env, "ANTHROPIC_CUSTOM_HEADERS"), "\n")) {
    // Only the first colon separates name from value: "tavix_a: b:c" gives the value "b:c". Lines
    // without a colon, or whose name lacks the tavix_ prefix in any letter case, are skipped.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = TrimSpace(line.substr(0, colon));
    if (!HasPrefix(ToLower(name), "tavix_")) continue;
    g.Headers.Set(canonicalHeaderName(name), TrimSpace(line.substr(colon + 1)));
  }
  g.Client = std::make_shared<net::HttpClient>(net::HttpClient(kGatewayTimeout).WithoutRedirects());
  return g;
}

std::string Gateway::requestURL() const {
  if (!Endpoint.empty()) return Endpoint;
  std::string base = TrimRight(BaseURL, "/");
  if (HasSuffix(base, "/chat/completions") || HasSuffix(base, "/responses")) return base;
  return base + (HasSuffix(base, "/v1") ? "/chat/completions" : "/v1/chat/completions");
}

tavix::Result<std::string> parseGatewayResponse(const std::string& body) {
  tavix::Result<Json> parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return Fail(errInvalidGatewayResponse);
  const Json& j = *parsed;
  // A missing or null member passes, so a pointer that passed still needs its own null and type
  // test before its value is read.
  auto typed = [](const Json* v, bool (Json::*is)() const noexcept) { return v == nullptr || v->is_null() || (v->*is)(); };
  const Json* outputText = FindKey(j, "output_text");
  const Json* output = FindKey(j, "output");
  const Json* choices = FindKey(j, "choices");
  if (!typed(outputText, &Json::is_string) || !typed(FindKey(j, "status"), &Json::is_string) ||
      !typed(output, &Json::is_array) || !typed(choices, &Json::is_array)) {
    return Fail(errInvalidGatewayResponse);
  }
  // The nested members must have their types too, as a typed decode would insist.
  std::vector<std::string> texts;
  if (output != nullptr && output->is_array()) {
    for (const Json& item : *output) {
      if (item.is_null()) continue;
      if (!item.is_object() || !typed(FindKey(item, "type"), &Json::is_string) ||
          !typed(FindKey(item, "status"), &Json::is_string) || !typed(FindKey(item, "content"), &Json::is_array)) {
        return Fail(errInvalidGatewayResponse);
      }
      if (const Json* content = FindKey(item, "content"); content != nullptr && content->is_array()) {
        for (const Json& part : *content) {
          if (part.is_null()) continue;
          const Json* text = FindKey(part, "text");
          if (!part.is_object() || !typed(text, &Json::is_string) || !typed(FindKey(part, "type"), &Json::is_string)) {
            return Fail(errInvalidGatewayResponse);
          }
          // Texts from all output items are gathered in order, but are used only when there is
          // neither an output_text nor a first choice.
          if (text != nullptr && text->is_string() && !text->get<std::string>().empty()) texts.push_back(*text);
        }
      }
    }
  }
  const Json* first = nullptr;
  if (choices != nullptr && choices->is_array()) {
    // Every choice is checked although only the first is read, so a malformed second choice
    // rejects the whole answer, even one with a usable output_text.
    for (const Json& choice : *choices) {
      if (choice.is_null()) continue;
      const Json* index = FindKey(choice, "index");
      const Json* message = FindKey(choice, "message");
      if (!choice.is_object() || !(index == nullptr || index->is_null() || index->is_number_integer()) ||
          !typed(FindKey(choice, "finish_reason"), &Json::is_string) || !typed(message, &Json::is_object) ||
          (message != nullptr && message->is_object() && !typed(FindKey(*message, "refusal"), &Json::is_string))) {
        return Fail(errInvalidGatewayResponse);
      }
    }
    if (!choices->empty()) first = &(*choices)[0];
  }
  // A non-empty output_text wins over choices, and choices win over the gathered output texts.
  if (outputText != nullptr && outputText->is_string() && !outputText->get<std::string>().empty()) {
    return outputText->get<std::string>();
  }
  if (first == nullptr) {
    if (texts.empty()) return Fail(NewError("meeting_gateway_empty_response"));
    return JoinStrings(texts, "\n");
  }
  const Json* message = first->is_object() ? FindKey(*first, "message") : nullptr;
  const Json* content = message != nullptr && message->is_object() ? FindKey(*message, "content") : nullptr;
  // An explicit null content is a valid empty answer, while an absent content or message is an
  // error.
  if (content == nullptr || content->is_null()) {
    // A message without content member is a decode of the zero value: no content.
    if (message == nullptr || message->is_null() || content == nullptr) return Fail(errInvalidGatewayResponse);
    return std::string();
  }
  // The type of content is tested only here, so an array content does no harm when output_text has
  // already answered.
  if (!content->is_string()) return Fail(errInvalidGatewayResponse);
  return content->get<std::string>();
}

tavix::Result<std::string> Gateway::Complete(const Context& ctx, const std::string& prompt, const std::string& audio) {
  OrderedJson parts = OrderedJson::array();
  parts.push_back(OrderedJson{{"text", prompt}, {"type", "text"}});
  if (!audio.empty()) {
    parts.push_back(OrderedJson{{"input_audio", OrderedJson{{"data", Base64Encode(audio)}, {"format", "mp3"}}},
                                {"type", "input_audio"}});
  }
  const OrderedJson body = {{"messages", OrderedJson::array({OrderedJson{{"content", parts}, {"role", "user"}}})},
                            {"model", Model.empty() ? std::string("gemini-2.5-flash") : Model},
                            {"n", 1},
                            {"stream", false}};
  net::HttpRequest req;
  req.method = "POST";
  req.body = MarshalGo(body);
  // The limit applies to the encoded body. Base64 turns 3 bytes into 4, so 4,500,000 bytes of
  // audio already fill all 6,000,000 and the surrounding JSON goes over.
  if (req.body.size() > kGatewayRequestLimit) return Fail(NewError("meeting_audio_request_too_large"));
  req.url = requestURL();
  // Endpoint and BaseURL are public fields that may be set without GatewayFromEnv, so the address
  // is checked again before the key is attached.
  if (!keySafeURL(req.url)) return Fail(errUnavailable);
  req.headers = Headers;
  req.headers.Set("Authorization", "Bearer " + Key);
  req.headers.Set("x-api-key", Key);
  req.headers.Set("Content-Type", "application/json");
  req.body_limit = kGatewayAnswerLimit;
  const net::HttpClient client =
      Client ? *Client : net::HttpClient(kGatewayTimeout).WithoutRedirects();
  const std::shared_ptr<Clock> waits = clock ? clock : SystemClock();
  // One wait fewer than there are attempts: 2 s before the second and 4 s before the third.
  // Raising the loop bound needs another entry here, or the index runs past the end.
  static constexpr Duration kWaits[] = {std::chrono::seconds(2), std::chrono::seconds(4)};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (Error err = waits->Sleep(ctx, kWaits[attempt - 1])) return Fail(err);
    }
    tavix::Result<net::HttpResponse> resp = client.Do(ctx, req);
    if (!resp) {
      // The context is asked first, so a cancelled call returns its own error instead of being
      // retried as a transport failure.
      if (Error err = ctx.Err()) return Fail(err);
      if (As<net::TransportError>(resp.error()) == nullptr) return Fail(errUnavailable);  // not even formed
      continue;
    }
    // Only 429 and 5xx are worth another try. Any other status except 200 fails at once, so a 302
    // gives "meeting_gateway_http_302".
    if (resp->status == 429 || resp->status >= 500) continue;
    if (resp->status != 200) return Fail(Errorf("meeting_gateway_http_{}", resp->status));
    if (resp->body_truncated) return Fail(errInvalidGatewayResponse);
    return parseGatewayResponse(resp->body);
  }
  return Fail(NewError("meeting_gateway_retry_exhausted"));
}

}  // namespace tavix::daemon::meetingprocessing
