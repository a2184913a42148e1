#include "cli/exact_json_compact.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// A parsed value whose scalars are kept as their final encoded text.
struct Node {
  enum Kind { Scalar, Array, Object } kind = Scalar;
  std::string text;
  std::vector<Node> elements;
  std::map<std::string, Node> members;  // byte order, as Go sorts map keys
};

std::string encodeString(const std::string& s) { return MarshalGo(Json(s)); }

// Builds the tree from the parser's events; a float event carries the number's own
// text, and integers arrive exactly as 64-bit values.
class ExactBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) { return scalar(text); }
  bool string(string_t& v) { return scalar(encodeString(v)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Object); }
  bool key(string_t& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Node& root() { return root_; }

 private:
  // Where the next value goes: the root, the end of an array, or the current key of
  // an object (a repeated key replaces the earlier value).
  Node& slot() {
    if (stack_.empty()) return root_;
    Node& top = *stack_.back();
    if (top.kind == Node::Array) return top.elements.emplace_back();
    Node& member = top.members[key_];
    member = Node{};
    return member;
  }
  bool scalar(std::string text) {
    slot().text = std::move(text);
    return true;
  }
  bool open(Node::Kind kind) {
    Node& n = slot();
    n.kind = kind;
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  // Pointers stay valid: a container's children are only added while it is on top,
  // and the vector of an array only grows at its end after earlier children closed.
  std::vector<Node*> stack_;
  std::string key_;
};

void encode(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Scalar:
      out += n.text;
      return;
    case Node::Array: {
      out += '[';
      for (std::size_t i = 0; i < n.elements.size(); ++i) {
        if (i) out += ',';
        encode(n.elements[i], out);
      }
      out += ']';
      return;
    }
    case Node::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : n.members) {
        if (!first) out += ',';
        first = false;
        out += encodeString(k);
        out += ':';
        encode(v, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<std::string> CompactJSONExact(std::string_view text) {
  // The shared parser gives the messages users see elsewhere for bad JSON.
  if (auto checked = ParseJSON(text); !checked) return Fail(checked.error());
  std::string repaired = ValidUTF8(text) ? std::string(text) : ToValidUTF8(text, "\xEF\xBF\xBD");
  ExactBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(repaired.begin(), repaired.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("invalid JSON: ") + e.what()));
  }
  if (!ok) return Fail(NewError("invalid JSON: parse failed"));
  std::string out;
  encode(builder.root(), out);
  return out;
}

std::string AppendRawMember(std::string objectText, std::string_view key,
                            std::string_view valueText) {
  if (objectText.empty() || objectText.back() != '}') objectText = "{}";
  objectText.pop_back();
  if (objectText.size() > 1) objectText += ',';
  objectText += encodeString(std::string(key));
  objectText += ':';
  objectText += valueText;
  objectText += '}';
  return objectText;
}

Error SendJSONText(const Context& ctx, const APIClient& client, std::string_view method,
                   std::string_view path, std::string body, DecodeInto out) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = net::JoinURLPath(client.BaseURL, path);
  req.body_limit = kMaxJSONResponseBytes;
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  client.setHeaders(req.headers);
  auto resp = client.send(ctx, client.HTTPClient, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return client.httpError(req.method, path, *resp);
  if (!out) return {};
  if (resp->body_truncated) return NewError("decode response: body exceeds the answer limit");
  return client.withoutToken(decodeJSONBody(resp->body, out));
}

}  // namespace tavix::cli
