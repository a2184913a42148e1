#include "cli/json_body.h"

#include <utility>

#include "base/strings.h"
#include "cli/errors.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr const char* kMask = "****";

std::string jsonString(const std::string& s) { return MarshalGo(Json(s)); }

// Writes the parser's events straight back as compact text. Numbers come with the
// characters they were written in, so nothing is rounded; objects are held as sorted
// member texts until they close.
class ExactWriter : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Add("null"); }
  bool boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Add(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& raw) override { return Add(raw); }
  bool string(string_t& v) override { return Add(jsonString(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back({true, {}, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::string text = "{";
    for (const auto& [k, v] : f.members) {
      if (text.size() > 1) text += ',';
      text += jsonString(k) + ":" + v;
    }
    return Add(text + "}");
  }
  bool start_array(std::size_t) override {
    stack_.push_back({false, {}, {}, {}});
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Add("[" + JoinStrings(f.items, ",") + "]");
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

  std::string result;

 private:
  struct Frame {
    bool object;
    std::map<std::string, std::string> members;  // a repeated key keeps the later value
    std::vector<std::string> items;
    std::string key;
  };
  bool Add(std::string text) {
    if (stack_.empty()) {
      result = std::move(text);
    } else if (stack_.back().object) {
      stack_.back().members[stack_.back().key] = std::move(text);
    } else {
      stack_.back().items.push_back(std::move(text));
    }
    return true;
  }
  std::vector<Frame> stack_;
};

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (!s.empty() && s != kMask) text = ReplaceAll(text, s, kMask);
  }
  return text;
}

bool mentions(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (!s.empty() && s != kMask && text.find(s) != std::string::npos) return true;
  }
  return false;
}

void collectStrings(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& item : v) collectStrings(item, out);
  }
}

}  // namespace

Result<std::string> exactJSON(std::string_view text) {
  // The house parser decides what is valid and how a failure reads; the writer then
  // reads the same text again for its exact numbers.
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  std::string valid = ValidUTF8(text) ? std::string(text) : ToValidUTF8(text, "\uFFFD");
  ExactWriter writer;
  if (!Json::sax_parse(valid, &writer, nlohmann::detail::input_format_t::json, true, true)) {
    // Only a value ParseJSON accepted reaches here; fall back to its (rounded) form
    // rather than fail a valid input.
    return MarshalGo(*parsed);
  }
  return writer.result;
}

void JSONBody::Set(const std::string& key, const Json& value) { members_[key] = MarshalGo(value); }

void JSONBody::SetRaw(const std::string& key, std::string text) { members_[key] = std::move(text); }

std::string JSONBody::Text() const {
  std::string out = "{";
  for (const auto& [k, v] : members_) {
    if (out.size() > 1) out += ',';
    out += jsonString(k) + ":" + v;
  }
  return out + "}";
}

Error sendJSONText(const APIClient& client, const Context& ctx, std::string_view method,
                   std::string_view path, const std::optional<std::string>& body, DecodeInto out,
                   ReplyDetail detail) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = net::JoinURLPath(client.BaseURL, path);
  req.body_limit = kMaxJSONResponseBytes;
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  client.setHeaders(req.headers);
  auto resp = client.send(ctx, client.HTTPClient, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return client.httpError(req.method, path, *resp);
  if (!out) return {};
  if (resp->body_truncated) return NewError("decode response: body exceeds the size limit");
  Error err = decodeJSONBody(resp->body, out);
  if (err && detail == ReplyDetail::Hidden) {
    return NewError("decode response: the answer is not the JSON that was expected");
  }
  return client.withoutToken(err);
}

Error scrubSecrets(Error err, const std::vector<std::string>& secrets) {
  if (!err || !mentions(err.Message(), secrets)) return err;
  if (const auto* h = As<HTTPError>(err); h && h == err.get()) {
    return newHTTPError(h->Method, h->Path, h->StatusCode, scrub(h->Body, secrets));
  }
  if (const auto* n = As<NetworkError>(err); n && n == err.get()) {
    return MakeError<NetworkError>(n->Kind, scrub(n->Op, secrets),
                                   NewError(scrub(n->Err.Message(), secrets)));
  }
  // A wrapped HTTP or network failure keeps its kind only at the top of the chain;
  // callers scrub before they wrap.
  return NewError(scrub(err.Message(), secrets));
}

std::vector<std::string> jsonStrings(const Json& value) {
  std::vector<std::string> out;
  collectStrings(value, out);
  return out;
}

}  // namespace tavix::cli
