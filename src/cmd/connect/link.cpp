// Connection links: what the web app hands to `connect`, checked strictly before the
// command sends anything anywhere.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "cmd/connect/connect.h"
#include "net/url.h"

namespace tavix::cmd {
namespace {

constexpr std::string_view kLinkScheme = "tavix-connect";
constexpr std::string_view kLinkHost = "connect";
constexpr std::string_view kTicketAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kTicketLength = 52;

// Every key with all its values, or nothing when a piece does not decode: a link whose
// query only half parses is refused rather than read in part.
std::optional<std::map<std::string, std::vector<std::string>>> strictQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& piece : Split(raw, "&")) {
    if (piece.empty()) continue;
    if (piece.find(';') != std::string::npos) return std::nullopt;
    auto eq = piece.find('=');
    auto key = net::QueryUnescape(piece.substr(0, eq));
    auto value = net::QueryUnescape(eq == std::string::npos ? std::string() : piece.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out[*key].push_back(*value);
  }
  return out;
}

bool loopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Result<std::string> checkServer(const std::string& raw) {
  auto u = net::ParseURL(raw);
  if (!u || u->Hostname().empty() || !u->Opaque.empty() || u->HasUser || !u->RawQuery.empty() ||
      u->ForceQuery || u->HasFragment || u->Path.find_first_of("\\\r\n") != std::string::npos) {
    return Fail(NewError("invalid server URL"));
  }
  if (u->Scheme == "http") {
    if (!loopbackHost(u->Hostname())) return Fail(NewError("connection requires HTTPS"));
  } else if (u->Scheme != "https") {
    return Fail(NewError("invalid server URL"));
  }
  return TrimRight(u->String(), "/");
}

bool validTicket(std::string_view t) {
  return t.size() == kTicketLength &&
         std::all_of(t.begin(), t.end(), [](char c) { return kTicketAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace

Result<ConnectionLink> parseConnectionLink(std::string_view link) {
  const Error badLink = NewError("invalid connection link");
  auto u = net::ParseURL(link);
  // The parser lower-cases the scheme; the link's must already be exactly ours.
  if (!u || !HasPrefix(link, std::string(kLinkScheme) + ":") || u->Scheme != kLinkScheme || u->Host != kLinkHost ||
      !u->Opaque.empty() || u->HasUser || !u->Path.empty() || u->HasFragment) {
    return Fail(badLink);
  }
  auto query = strictQuery(u->RawQuery);
  if (!query || query->size() != 2 || !query->count("server") || !query->count("ticket") ||
      query->at("server").size() != 1 || query->at("ticket").size() != 1) {
    return Fail(NewError("invalid connection parameters"));
  }
  auto server = checkServer(query->at("server")[0]);
  if (!server) return Fail(server.error());
  const std::string& ticket = query->at("ticket")[0];
  if (!validTicket(ticket)) return Fail(NewError("invalid connection ticket"));
  return ConnectionLink{*server, ticket};
}

bool sameConnectionServer(std::string_view a, std::string_view b) { return TrimRight(a, "/") == TrimRight(b, "/"); }

}  // namespace tavix::cmd
