/*
 * Finds, fetches and decodes the update manifest, and downloads the archives it points to. The
 * manifest's address is settled from several sources in turn; the request then goes through the
 * same guarded GET as an archive download. That GET follows redirects itself and puts each address
 * through requireSecureURL before asking for it. The decoded manifest is searched for the asset of
 * one platform, whose URL can then be handed to the download. The manifest has a short fixed time
 * limit, while the archive has the caller's time-out or, as a transfer, an idle limit with a
 * progress line.
 */
#include "selfupdate/manifest.h"

#include <chrono>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/transfer.h"
#include "cli/install_source.h"
#include "net/http_client.h"
#include "net/http_direct.h"
#include "net/url.h"

namespace tavix::selfupdate {
namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(15);
constexpr auto kDefaultDownloadTimeout = std::chrono::seconds(120);
// Far above any release archive; only a broken or hostile server reaches it.
constexpr std::size_t kMaxDownloadBytes = std::size_t{1} << 30;

// Names the hosts for which requireSecureURL also takes plain http, since loopback traffic does
// not leave the machine. The IPv6 address counts only in its short spelling.
bool isLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "::1") return true;
  // An IPv4 literal in 127.0.0.0/8, not a name that merely starts with "127.".
  return HasPrefix(host, "127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The client of one self-update request: the time-out, and the extra authorities a
// private release host (or a test server) is signed by.
Result<net::HttpClient> clientFor(const UpdateDeps& deps, Duration timeout) {
  net::HttpClient client(timeout);
  std::string caFile = TrimSpace(deps.env.Get("TAVIX_UPDATE_CA_FILE"));
  if (caFile.empty()) return client;
  // Said plainly here instead of as a TLS failure at the first handshake.
  if (auto data = ReadFile(caFile); !data) return Fail(Wrap(data.error(), "TAVIX_UPDATE_CA_FILE"));
  return client.WithExtraCAFile(caFile);
}

// The marker that the header sink returns to break off a request once a redirect is seen.
// secureGet does not compare against it; it goes by whether location was filled.
const Error& errRedirectSeen() {
  static const Error e = NewError("redirect");
  return e;
}

// A GET that only ever goes over https: redirects are followed here, one by one, and a
// target that is not https is refused before anything is sent to it (a redirect to a
// plain address would otherwise go out in clear before the answer could be judged).
// A redirect's own body is never read, so the caller's sinks see only the final answer.
Result<net::HttpResponse> secureGet(const UpdateDeps& deps, const std::string& url, Duration timeout,
                                    std::string_view what, net::HttpRequest req) {
  // The first address is checked here and each later one just before it becomes current, so every
  // pass of the loop starts from an address that was accepted.
  if (Error err = requireSecureURL(url, what)) return Fail(err);
  auto client = clientFor(deps, timeout);
  if (!client) return Fail(client.error());
  const net::HttpClient hop = client->WithoutRedirects();
  // The caller's sink is set aside because the loop installs its own in its place and passes on
  // only the headers of the final answer.
  const auto headSink = req.head_sink;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    // Each hop gets its own copy, so the URL and sink set below do not carry over into req.
    net::HttpRequest r = req;
    r.url = current;
    r.head_sink = [&location, &headSink](int status, const net::HttpHeaders& headers) -> Error {
      // A 3xx answer without a Location, such as a 304, cannot be followed and goes to the caller
      // as the final answer.
      if (status >= 300 && status < 400 && !headers.Get("Location").empty()) {
        location = headers.Get("Location");
        return errRedirectSeen();
      }
      return headSink ? headSink(status, headers) : Error();
    };
    auto resp = hop.Do(deps.ctx, r);
    // location is tested before resp: after a redirect the sink has returned an error, so what
    // resp holds is not the answer to report.
    if (location.empty()) {
      if (!resp) return Fail(resp.error());
      // Records the address that answered, which after redirects is not the one first asked for.
      resp->url = current;
      return resp;
    }
    // The counter holds the redirects already followed. Were the limit 2, passes 0 and 1 would
    // follow theirs and a redirect in pass 2 would fail.
    if (redirects >= net::HttpClient::kMaxRedirects) {
      return Fail(Errorf("{} {}: stopped after {} redirects", what, Quote(net::RedactURL(url)),
                         net::HttpClient::kMaxRedirects));
    }
    // A Location may be relative, such as "/v2/a.tar.gz", and is resolved against the hop that
    // sent it, not against the first URL.
    std::string next = net::detail::ResolveReference(current, location);
    if (Error err = requireSecureURL(next, "redirect target")) return Fail(err);
    current = std::move(next);
  }
}

}  // namespace

std::string OfficialManifestURL() { return std::string("https://") + TAVIX_UPDATE_MANIFEST_HOST + "/cli/manifest.json"; }

// An address that does not parse, or an https one without a host, fails with the same message as a
// wrong scheme. The URL is redacted before it goes into the message.
Error requireSecureURL(std::string_view url, std::string_view what) {
  auto u = net::ParseURL(TrimSpace(url));
  if (u && u->Scheme == "https" && !u->Hostname().empty()) return {};
  if (u && u->Scheme == "http" && isLoopbackHost(u->Hostname())) return {};
  return Errorf("{} {} must use https", what, Quote(net::RedactURL(url)));
}

namespace {

// "an object", "a number", ...: what a value is, for a sentence.
std::string aValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::null: return "null";
    // For a value parsed from text only numbers are left here: signed, unsigned or floating.
    default: return "a number";
  }
}

// A member that is not text, said in plain words ("the update manifest's "version" is
// a number, not text").
Error readText(const Json& object, const char* key, std::string& out, std::string_view where) {
  // A missing or null member is no error and leaves out unchanged, which means empty in a fresh
  // struct. Callers have to test for the members they cannot do without.
  const Json* v = FindKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("{} {} is {}, not text", where, Quote(key), aValue(*v));
  out = v->get<std::string>();
  return {};
}

// Checks types only: an asset without a URL or checksum decodes well and is refused when it is
// about to be installed. A member of the wrong type fails the whole manifest, even in an asset for
// another platform.
Error readAssetPlainly(const Json& obj, UpdateManifestAsset& a) {
  for (auto [key, field] : {std::pair{"os", &a.OS}, std::pair{"arch", &a.Arch}, std::pair{"channel", &a.Channel},
                            std::pair{"download_url", &a.URL}, std::pair{"checksum", &a.Checksum},
                            std::pair{"archive_name", &a.ArchiveName}}) {
    if (Error err = readText(obj, key, *field, "an asset's")) return Wrap(err, "the update manifest is not usable");
  }
  return {};
}

}  // namespace

Result<UpdateManifest> DecodeUpdateManifest(std::string_view body) {
  auto json = DecodeFirstJSON(body);
  if (!json) {
    // The parser's own words ("parse error at line 1, column 1: syntax error ...") help
    // no one: where the text goes wrong is what is kept.
    std::string msg = json.error().Message();
    std::string at;
    if (auto p = msg.find(" at line "); p != std::string::npos) {
      auto end = msg.find(':', p);
      at = " (it goes wrong" + msg.substr(p, end == std::string::npos ? std::string::npos : end - p) + ")";
    }
    return Fail(WithCause("the update manifest is not valid JSON" + at, json.error()));
  }
  if (!json->is_object()) {
    return Fail(Errorf("the update manifest is {}, not an object with a version and its assets", aValue(*json)));
  }
  UpdateManifest m;
  for (auto [key, field] : {std::pair{"version", &m.Version}, std::pair{"published_at", &m.PublishedAt},
                            std::pair{"min_supported_version", &m.MinSupportedVersion},
                            std::pair{"release_notes", &m.ReleaseNotes}}) {
    if (Error err = readText(*json, key, *field, "the update manifest's")) return Fail(err);
  }
  if (const Json* assets = FindKey(*json, "assets"); assets && !assets->is_null()) {
    if (!assets->is_array()) {
      return Fail(Errorf("the update manifest's \"assets\" is {}, not a list of assets", aValue(*assets)));
    }
    for (const Json& item : *assets) {
      UpdateManifestAsset a;
      // A null item still adds an asset, with all its fields empty, so it matches no real platform
      // in FindManifestAsset.
      if (!item.is_null()) {
        if (!item.is_object()) {
          return Fail(Errorf("an asset of the update manifest is {}, not an object", aValue(item)));
        }
        if (Error err = readAssetPlainly(item, a)) return Fail(err);
      }
      m.Assets.push_back(std::move(a));
    }
  }
  // The version is the one member that must be there. Blanks alone count as missing, but a version
  // with blanks around it is kept as written.
  if (TrimSpace(m.Version).empty()) return Fail(NewError("update manifest missing version"));
  return m;
}

std::string resolveUpdateManifestURLForInstance(const UpdateDeps& deps, std::string_view profile,
                                                std::string_view configPath) {
  if (std::string v = TrimSpace(deps.env.Get("TAVIX_UPDATE_MANIFEST_URL")); !v.empty()) return v;
  // A configuration that cannot be loaded is passed over without an error, and the search goes on
  // to the install-source marker and then the official URL.
  if (auto cfg = cli::LoadCLIConfigForInstance(deps.env, profile, configPath)) {
    if (std::string v = TrimSpace(cfg->UpdateManifestURL); !v.empty()) return v;
  }
  if (auto v = cli::ManagedInstallManifestURL(deps.env)) return *v;
  return deps.officialManifestURL;
}

Result<UpdateManifest> FetchUpdateManifestFromURL(std::string_view url, const UpdateDeps& deps) {
  net::HttpRequest req;
  req.headers.Set("Accept", "application/json");
  auto resp = secureGet(deps, TrimSpace(url), kManifestTimeout, "update manifest URL", std::move(req));
  if (!resp) return Fail(resp.error());
  // The status is judged before the body, so an HTML error page is reported by its number and not
  // as broken JSON.
  if (resp->status != 200) return Fail(Errorf("update manifest returned {}", resp->status));
  return DecodeUpdateManifest(resp->body);
}

Result<UpdateManifest> FetchLatestManifestReleaseForInstance(std::string_view profile, std::string_view configPath,
                                                             const UpdateDeps& deps) {
  return FetchUpdateManifestFromURL(resolveUpdateManifestURLForInstance(deps, profile, configPath), deps);
}

Result<UpdateManifest> FetchLatestManifestRelease(const UpdateDeps& deps) {
  return FetchLatestManifestReleaseForInstance("", "", deps);
}

Result<UpdateManifestAsset> FindManifestAsset(const UpdateManifest& manifest, std::string_view os,
                                              std::string_view arch) {
  // The first match in the manifest's order wins. Both texts are compared exactly, letter case
  // included, and the channel plays no part.
  for (const UpdateManifestAsset& a : manifest.Assets) {
    if (a.OS == os && a.Arch == arch) return a;
  }
  return Fail(Errorf("no manifest asset for {}/{}", os, arch));
}

Result<std::string> fetchURLBytes(std::string_view url, Duration timeout, const UpdateDeps& deps) {
  // Zero or less asks for the default here; it does not mean "no limit".
  if (timeout <= Duration::zero()) timeout = kDefaultDownloadTimeout;
  std::string target(url);
  net::HttpRequest req;
  req.body_limit = kMaxDownloadBytes;
  const bool transfer = deps.transferIdle > Duration::zero();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text becomes the name.
  // A URL ending in "/v2/a.tar.gz?x=1" gives "a.tar.gz" once the query is cut off.
  std::string name = target.substr(target.rfind('/') + 1);
  if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  cli::ProgressLine line(transfer ? deps.progress : nullptr, name);
  std::optional<std::uint64_t> total;
  if (transfer) {
    cli::armTransfer(req, deps.transferIdle, cli::TransferWay::kDownload, &line);
    // Set after armTransfer so that this sink is the one in force. It holds references to total
    // and line, which both outlive the request.
    req.head_sink = [&](int status, const net::HttpHeaders& headers) -> Error {
      // Only a 200 announces the archive's length; with another status the length would be that of
      // an error page, so total stays empty.
      if (status == 200) total = cli::announcedLength(headers);
      line.SetTotal(total);
      return {};
    };
    // Placed after the default was filled in above, so the zero reaches the client as it is. A
    // long download that keeps moving is then not cut off by a total time-out.
    timeout = Duration::zero();
  }
  auto resp = secureGet(deps, target, timeout, "download URL", std::move(req));
  // Only transport failures are reworded for the command line. A refused address or too many
  // redirects falls through to the next check and keeps its own message.
  if (!resp && transfer && As<net::TransportError>(resp.error())) {
    Error err = cli::wrapTransport("GET", net::RedactURL(target), resp.error());
    return Fail(cli::transferFailure(err, cli::TransferWay::kDownload, line.Done(), total, deps.transferIdle));
  }
  if (!resp) return Fail(resp.error());
  line.Finish();
  if (resp->status != 200) return Fail(Errorf("HTTP {} from {}", resp->status, net::RedactURL(target)));
  // A body cut at the limit would later fail its checksum; reporting it here names the actual
  // cause.
  if (resp->body_truncated) {
    return Fail(Errorf("download from {} is larger than {} bytes", net::RedactURL(target), kMaxDownloadBytes));
  }
  // Moved rather than copied, as the body can be up to 1 GiB.
  return std::move(resp->body);
}

}  // namespace tavix::selfupdate
