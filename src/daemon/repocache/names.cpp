/*
 * Pure text functions that turn repository URLs, agent names and task ids into directory and
 * branch names, plus two checks that return an error instead of altering the value. Nothing here
 * touches the disk or runs git. The derived repository name can still be "..", so CreateWorktree
 * passes it through checkPathSegment before joining it to a path.
 */
#include "daemon/repocache/names.h"

#include <re2/re2.h>

#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "net/url.h"

namespace tavix::repocache {

namespace {

struct HostAndPath {
  std::string host;
  std::string path;
};

HostAndPath splitHostAndPath(std::string_view text) {
  if (auto u = net::ParseURL(text); u && !u->Scheme.empty() && !u->Host.empty()) {
    return {u->Host, TrimPrefix(u->Path, "/")};
  }
  std::string_view rest = text;
  if (auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  }
  return {"", std::string(rest)};
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string bareDirName(std::string_view url) {
  HostAndPath hp = splitHostAndPath(trimTrailingSlashes(url));
  std::vector<std::string> parts;
  // A host text is never a separator: the scp fallback can leave a "/" in it.
  std::string host = ReplaceAll(ReplaceAll(ToLower(TrimSpace(hp.host)), ":", "%3A"), "/", "+");
  if (!host.empty()) parts.push_back(host);
  for (std::string& seg : Split(hp.path, "/")) {
    if (!seg.empty()) parts.push_back(std::move(seg));
  }
  std::string name = JoinStrings(parts, "+");
  if (!HasSuffix(name, ".git")) name += ".git";
  if (name == ".git") name = "repo.git";
  return name;
}

std::string repoNameFromURL(std::string_view url) {
  std::string s = TrimSuffix(trimTrailingSlashes(url), ".git");
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  // Needed for scp text without a slash: "git@host:app.git" gives "app".
  if (auto colon = s.rfind(':'); colon != std::string::npos) s = s.substr(colon + 1);
  s = TrimSpace(s);
  return s.empty() ? "repo" : s;
}

std::string sanitizeName(std::string_view name) {
  static const RE2 nonAlnum("[^a-z0-9]+");
  std::string s = ToLower(TrimSpace(name));
  RE2::GlobalReplace(&s, nonAlnum, "-");
  s = Trim(s, "-");
  // The cut can land just behind a "-", hence the second trim.
  if (s.size() > 30) s = TrimRight(s.substr(0, 30), "-");
  return s.empty() ? "agent" : s;
}

std::string shortID(std::string_view taskID) {
  // Dashes go before the cut: "ab-cdef-0123" gives "abcdef01".
  std::string s = ReplaceAll(taskID, "-", "");
  if (s.size() > 8) s.resize(8);
  return s;
}

Error checkPathSegment(std::string_view what, std::string_view value) {
  bool bad = value.empty() || value == "." || value == ".." ||
             value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return {};
  return Errorf("{} is not a single path segment: {}", what, Quote(value));
}

Error refuseOptionLike(std::string_view what, std::string_view value) {
  // An empty value passes, which lets CreateWorktree accept a blank ref as the default branch.
  if (!HasPrefix(value, "-")) return {};
  return Errorf("{} must not begin with \"-\": {}", what, Quote(value));
}

}  // namespace tavix::repocache
