#include "cli/server_url_check.h"

#include <string>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

bool acceptedScheme(AddressKind kind, const std::string& scheme) {
  if (scheme == "http" || scheme == "https") return true;
  return kind == AddressKind::kServer && (scheme == "ws" || scheme == "wss");
}

}  // namespace

Error checkAddressURL(AddressKind kind, std::string_view source, std::string_view value) {
  const std::string v = TrimSpace(value);
  if (v.empty()) return {};
  auto u = net::ParseURL(v);
  if (u && acceptedScheme(kind, u->Scheme) && !u->Hostname().empty()) return {};
  std::string text = std::string(source) + " must be an http:// or https:// URL, not " + Quote(v);
  // Without "://" the text is a host (and port) that lacks its scheme; the same text
  // as http:// must then parse to a host for the hint to be worth giving.
  if (v.find("://") == std::string::npos) {
    const std::string guess = "http://" + v;
    if (auto g = net::ParseURL(guess); g && !g->Hostname().empty()) text += "; did you mean " + guess + "?";
  }
  return WithExitCode(ExitValidation, NewError(text));
}

}  // namespace tavix::cli
