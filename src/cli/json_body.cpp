/*
 * Builds JSON request bodies from parts that are already text, and removes secrets from the errors
 * such requests return. Members are stored serialized, so joining them never parses a raw value
 * again and its numbers keep their spelling.
 */
#include "cli/json_body.h"

#include <utility>

#include "base/strings.h"
#include "cli/errors.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr const char* kMask = "****";

std::string jsonString(const std::string& s) { return MarshalGo(Json(s)); }

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty text would match everywhere, and one equal to the mask would be replaced by itself.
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
    // Iterating an object yields its values, which is why keys are not collected.
    for (const auto& item : v) collectStrings(item, out);
  }
}

}  // namespace

void JSONBody::Set(const std::string& key, const Json& value) { members_[key] = MarshalGo(value); }

void JSONBody::SetRaw(const std::string& key, std::string text) { members_[key] = std::move(text); }

std::string JSONBody::Text() const {
  std::string out = "{";
  for (const auto& [k, v] : members_) {
    // More than the opening brace means a member is already there: a=1 and b="x" give
    // {"a":1,"b":"x"}.
    if (out.size() > 1) out += ',';
    out += jsonString(k) + ":" + v;
  }
  return out + "}";
}

Error scrubSecrets(Error err, const std::vector<std::string>& secrets) {
  if (!err || !mentions(err.Message(), secrets)) return err;
  // The search may find an HTTP error deeper in the chain; rebuilding that one would lose the text
  // wrapped around it.
  if (const auto* h = As<HTTPError>(err); h && h == err.get()) {
    return newHTTPError(h->Method, h->Path, h->StatusCode, scrub(h->Body, secrets));
  }
  if (const auto* n = As<NetworkError>(err); n && n == err.get()) {
    return MakeError<NetworkError>(n->Kind, scrub(n->Op, secrets),
                                   NewError(scrub(n->Err.Message(), secrets)), n->Server);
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
