/*
 * Talks to the marketplace in two ways: small JSON requests go through the shared client, while
 * package bodies go through raw, which streams them and handles their errors itself. Resolve turns
 * a release list into one target plus its artifact, whose ID a caller then hands to Download.
 * Publish uploads first and submits second, because the submit path needs the release ID from the
 * upload's answer. The two FromJSON functions decode the release list, the one for releases
 * calling the one for artifacts.
 */
#include "plugins/remote.h"

#include <sys/stat.h>

#include <chrono>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/client_version.h"
#include "cli/errors.h"
#include "net/http_client.h"
#include "net/url.h"

namespace tavix::plugins {
namespace {

constexpr auto kRawTimeout = std::chrono::seconds(900);
// Limits both the part of a streamed body kept for an error message and the part of a body parsed
// for one.
constexpr std::size_t kErrorBodyLimit = 4096;

std::string trimSlashes(std::string_view s) {
  while (HasSuffix(s, "/")) s.remove_suffix(1);
  return std::string(s);
}

// Gives the "error" field of a JSON object. Anything that does not decode to an object yields an
// empty text, so the caller's message then ends after the status and colon.
std::string errorText(std::string_view body) {
  auto json = DecodeFirstJSON(body.substr(0, kErrorBodyLimit));
  if (!json || !json->is_object()) return {};
  std::string text;
  if (ReadField(*json, "error", text)) return {};
  return text;
}

// A request below the marketplace path with the package headers, through a client of
// its own that never follows a redirect: a redirect is the final answer. Answers of
// 300 and above fail with "marketplace returned %d: %s".
Result<net::HttpResponse> raw(const cli::APIClient& client, const Context& ctx, std::string_view method,
                              std::string_view path, const std::string& bodyFile, const ByteSink& sink) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = trimSlashes(client.BaseURL) + std::string(kMarketplacePath) + std::string(path);
  req.headers.Set("Authorization", "Bearer " + client.Token);
  req.headers.Set("Content-Type", "application/gzip");
  req.headers.Set("X-Client-Version", client.Version.empty() ? cli::ClientVersion() : client.Version);
  req.body_file = bodyFile;
  // With a sink, the error text is taken from this copy of the body's start instead of the
  // response body. If 4000 bytes are held and a chunk of 500 arrives, only its first 96 are added.
  std::string head;
  Error sinkErr;
  if (sink) {
    req.body_sink = [&](std::string_view chunk) -> Error {
      if (head.size() < kErrorBodyLimit) head.append(chunk.substr(0, kErrorBodyLimit - head.size()));
      // Kept outside the lambda so that the sink's own reason, such as an exceeded size limit, can
      // be returned below in place of the client's error.
      sinkErr = sink(chunk);
      return sinkErr;
    };
  } else {
    req.body_limit = net::kDefaultBodyLimit;
  }
  net::HttpClient http = client.HTTPClient.WithTimeout(kRawTimeout).WithoutRedirects();
  auto resp = http.Do(ctx, req);
  if (!resp) {
    if (sinkErr) return Fail(sinkErr);
    return Fail(resp.error());
  }
  if (resp->status >= 300) {
    return Fail(Errorf("marketplace returned {}: {}", resp->status, errorText(sink ? head : resp->body)));
  }
  return resp;
}

// Build metadata is cut off first because it may contain a hyphen itself: 1.0.0+a-b is no
// pre-release, 1.0.0-rc.1+a is one.
bool preRelease(std::string_view version) {
  return version.substr(0, version.find('+')).find('-') != std::string_view::npos;
}

}  // namespace

Error FromJSON(const Json& j, Artifact& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal artifact: not an object");
  if (Error err = ReadField(j, "id", out.ID)) return err;
  if (Error err = ReadField(j, "sha256", out.SHA256)) return err;
  // A missing or null package is accepted and leaves out.Package as it was.
  if (const Json* p = FindKey(j, "package"); p && !p->is_null()) return FromJSON(*p, out.Package);
  return {};
}

Error FromJSON(const Json& j, Release& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal release: not an object");
  for (auto [key, field] : {std::pair{"id", &out.ID}, std::pair{"name", &out.Name}, std::pair{"version", &out.Version},
                            std::pair{"status", &out.Status}}) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  if (const Json* list = FindKey(j, "artifacts"); list && !list->is_null()) {
    if (!list->is_array()) return NewError("json: cannot unmarshal artifacts: not an array");
    // Decoded into a local list and moved over at the end, so a bad element leaves out.Artifacts
    // unchanged.
    std::vector<Artifact> artifacts(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (Error err = FromJSON((*list)[i], artifacts[i])) return err;
    }
    out.Artifacts = std::move(artifacts);
  }
  return {};
}

Error Remote::Get(const Context& ctx, std::string_view path, cli::DecodeInto out) const {
  return Client->GetJSON(ctx, std::string(kMarketplacePath) + std::string(path), out);
}

Error Remote::Post(const Context& ctx, std::string_view path, const OrderedJson& body, cli::DecodeInto out) const {
  return Client->PostJSON(ctx, std::string(kMarketplacePath) + std::string(path), body, out);
}

Result<Resolved> Remote::Resolve(const Context& ctx, std::string_view name, std::string_view version,
                                 std::string_view os, std::string_view arch, std::string_view cliVersion) const {
  // The name goes into the request path unescaped, so it must pass this check first.
  if (!ValidName(name)) return Fail(NewError("invalid plugin name"));
  std::vector<Release> releases;
  if (Error err = Get(ctx, "/plugins/" + std::string(name), &releases)) {
    // Said in the marketplace's own words: the generic text for a missing resource
    // points at a list command that the marketplace does not have.
    if (const auto* h = As<cli::HTTPError>(err); h && h->StatusCode == 404) {
      return Fail(cli::WithExitCode(cli::ExitNotFound, Errorf("no marketplace plugin named {}", Quote(name))));
    }
    return Fail(err);
  }
  std::string_view ours = cliVersion;
  // A version such as v1.4.0 must lose its prefix before it can be compared with a manifest's
  // minimum.
  if (HasPrefix(ours, "v")) ours.remove_prefix(1);
  const Release* bestRelease = nullptr;
  const Artifact* bestArtifact = nullptr;
  for (const Release& rel : releases) {
    if (rel.Status != "published" || !ValidVersion(rel.Version)) continue;
    if (!version.empty() && rel.Version != version) continue;
    // Pre-releases are skipped only when the newest is wanted; naming one exactly still selects
    // it.
    if (version.empty() && preRelease(rel.Version)) continue;
    for (const Artifact& art : rel.Artifacts) {
      const Manifest& m = art.Package.Manifest;
      if (!m.Supports(os, arch)) continue;
      const std::string& minCLI = m.Distribution->MinCLIVersion;
      // The version "dev" passes any minimum. Otherwise 1.4.0 is refused by a minimum of 1.5.0,
      // and a version that is not valid fits only artifacts that state no minimum.
      if (!minCLI.empty() && cliVersion != "dev" && (!ValidVersion(ours) || CompareVersions(ours, minCLI) < 0)) {
        continue;
      }
      // Compared only after the platform and minimum checks, so a newer release that does not fit
      // cannot hide an older one that does. With 1.2.0, 1.4.0 and 1.3.0 all fitting, 1.4.0
      // replaces 1.2.0 and 1.3.0 is passed over. On equal versions the first artifact in the
      // server's order stays.
      if (bestRelease && CompareVersions(rel.Version, bestRelease->Version) <= 0) continue;
      // Both pointers refer into releases, which must stay unchanged until the result has been
      // copied out below.
      bestRelease = &rel;
      bestArtifact = &art;
    }
  }
  if (!bestRelease) return Fail(NewError("no published version compatible with this platform and CLI"));
  Resolved out;
  out.Target.Name = std::string(name);
  out.Target.Version = bestRelease->Version;
  out.Target.ReleaseID = bestRelease->ID;
  out.Target.SHA256 = bestArtifact->SHA256;
  // This trimmed form is what checkMarketplaceProviders compares with the records, so both sides
  // must trim alike.
  out.Target.Source = trimSlashes(Client->BaseURL);
  out.Artifact = *bestArtifact;
  return out;
}

Result<PackageFile> Remote::Download(const Context& ctx, std::string_view artifactID) const {
  auto file = PackageFile::Create("package exceeds download limit");
  if (!file) return Fail(file.error());
  auto resp = raw(*Client, ctx, "GET", "/artifacts/" + net::PathEscape(artifactID) + "/download", "", file->Sink());
  if (!resp) return Fail(resp.error());
  if (Error err = file->Finish()) return Fail(err);
  return std::move(*file);
}

Remote::Published Remote::Publish(const Context& ctx, const std::string& packagePath, bool draft) const {
  Published out;
  struct stat st {};
  if (::stat(packagePath.c_str(), &st) != 0) {
    out.Err = PathErr("stat", packagePath, errno);
    return out;
  }
  // A file of exactly the limit is still uploaded.
  if (st.st_size > kMaxPackageBytes) {
    out.Err = NewError("package exceeds upload limit");
    return out;
  }
  auto resp = raw(*Client, ctx, "POST", "/packages", packagePath, {});
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  auto json = DecodeFirstJSON(resp->body);
  if (!json) {
    out.Err = json.error();
    return out;
  }
  if (!json->is_object()) {
    out.Err = NewError("json: cannot unmarshal upload answer: not an object");
    return out;
  }
  if (Error err = ReadField(*json, "release_id", out.ReleaseID)) {
    out.Err = err;
    return out;
  }
  // ReleaseID is already set here, so after a failed submit the caller holds both the error and
  // the ID of the uploaded release.
  if (!draft) out.Err = Post(ctx, "/releases/" + net::PathEscape(out.ReleaseID) + "/submit", OrderedJson::object());
  return out;
}

}  // namespace tavix::plugins
