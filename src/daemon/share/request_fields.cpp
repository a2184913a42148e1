/*
 * Reads the bearer credential and the model name out of a request, giving an empty string for
 * anything missing or malformed, so callers need only one emptiness test.
 */
#include "daemon/share/request_fields.h"

#include "base/json.h"
#include "base/strings.h"
#include "net/http_headers.h"

namespace tavix::shareendpoint {

std::string bearerCredential(const net::ServerRequest& req) {
  const std::string header = req.headers.Get("Authorization");
  const std::size_t blank = header.find(' ');
  if (blank == std::string::npos) return {};
  // The scheme must end at the first blank, so a header that starts with a blank is refused.
  if (!net::EqualFoldASCII(std::string_view(header).substr(0, blank), "Bearer")) return {};
  return TrimSpace(std::string_view(header).substr(blank + 1));
}

std::string requestModel(const std::string& body) {
  auto doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("model");
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace tavix::shareendpoint
