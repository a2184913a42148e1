/*
 * Checks JSON text and rewrites it compactly without changing the value of a number, then sends
 * such text as a request body. The parser reports events to a writer that appends to one string,
 * so no document tree is built in which a long number could be rounded. The sender takes the
 * finished text as it is and decodes only the answer.
 */
#include "cli/json_exact.h"

#include <cstddef>
#include <exception>
#include <vector>

#include "base/strings.h"
#include "cli/errors.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr std::size_t kMaxDepth = 10000;

// Writes the events of the parser back as compact text; a number arrives with its
// own spelling where the parser had to round it, and integers print exactly.
class Compactor : public nlohmann::json_sax<Json> {
 public:
  std::string out;
  // Type of the outermost value, as a container is recorded before its contents; "discarded" means
  // nothing was seen yet.
  Json::value_t first = Json::value_t::discarded;
  std::string failure;

  bool null() override { return scalar(Json::value_t::null, "null"); }
  bool boolean(bool v) override { return scalar(Json::value_t::boolean, v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    return scalar(Json::value_t::number_integer, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Json::value_t::number_unsigned, std::to_string(v));
  }
  // Integers too large for 64 bits also arrive here, so a 30-digit number keeps all its digits,
  // and 1.50 stays 1.50.
  bool number_float(number_float_t, const string_t& raw) override {
    return scalar(Json::value_t::number_float, raw);
  }
  bool string(string_t& v) override { return scalar(Json::value_t::string, MarshalGo(Json(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::value_t::object, '{'); }
  bool key(string_t& k) override {
    separate();
    out += MarshalGo(Json(k));
    out += ':';
    afterKey_ = true;
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open(Json::value_t::array, '['); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

 private:
  // A comma before every element but the first of its container.
  void separate() {
    // Each open container has a flag saying whether it already holds an element. In [1,{"a":2}]
    // the 1 sets the array's flag, the brace therefore gets a comma, and the 2 follows its key
    // without one.
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!needComma_.empty()) {
      if (needComma_.back()) out += ',';
      needComma_.back() = true;
    }
  }
  bool scalar(Json::value_t type, std::string_view text) {
    if (first == Json::value_t::discarded) first = type;
    separate();
    out += text;
    return true;
  }
  bool open(Json::value_t type, char c) {
    // 10000 nested containers are accepted; opening one more stops the parser.
    if (needComma_.size() >= kMaxDepth) {
      failure = "exceeded max depth";
      return false;
    }
    if (first == Json::value_t::discarded) first = type;
    // Must run before the push, since the comma belongs to the enclosing container.
    separate();
    out += c;
    needComma_.push_back(false);
    return true;
  }
  bool close(char c) {
    out += c;
    needComma_.pop_back();
    return true;
  }

  std::vector<bool> needComma_;
  bool afterKey_ = false;
};

}  // namespace

Result<ExactJSON> compactExactJSON(std::string_view input, bool wholeInput) {
  // The parser refuses ill-formed UTF-8, so bad bytes become U+FFFD first.
  std::string text = ValidUTF8(input) ? std::string(input) : ToValidUTF8(input, "\xEF\xBF\xBD");
  Compactor sax;
  bool ok = false;
  try {
    // With `wholeInput` false, parsing stops after the first value and what follows is ignored.
    ok = Json::sax_parse(text, &sax, Json::input_format_t::json, wholeInput);
  } catch (const std::exception& e) {
    sax.failure = e.what();
  }
  if (!ok) {
    std::string reason = sax.failure.empty() ? "unexpected end of JSON input" : sax.failure;
    // Drops the library's "[json.exception...] " prefix; the depth message has none and stays
    // whole.
    if (auto pos = reason.find("] "); reason.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      reason = reason.substr(pos + 2);
    }
    return Fail(NewError("invalid JSON: " + reason));
  }
  return ExactJSON{std::move(sax.out), sax.first};
}

Error sendJSONText(const APIClient& client, const Context& ctx, const char* method,
                   std::string_view path, std::string body, DecodeInto out,
                   const std::map<std::string, std::string>& extra) {
  net::HttpRequest req;
  req.method = method;
  req.url = net::JoinURLPath(client.BaseURL, path);
  req.body_limit = kMaxJSONResponseBytes;
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  client.setHeaders(req.headers);
  for (const auto& [name, value] : extra) req.headers.Set(name, value);
  auto resp = client.send(ctx, client.HTTPClient, req);
  if (!resp) return resp.error();
  // Comes before the test of `out`, so a caller that wants no answer still learns of a failure.
  if (resp->status >= 400) return client.httpError(req.method, path, *resp);
  if (!out) return {};
  // Checked before decoding, as a cut-off body would otherwise be reported as a syntax error.
  if (resp->body_truncated) return NewError("decode response: body exceeds the answer limit");
  return client.withoutToken(decodeJSONBody(resp->body, out));
}

}  // namespace tavix::cli
