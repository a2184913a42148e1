/*
 * Keeps skill bundles on disk and gives one back only after checking it against the reference that
 * asks for it. A load finds the directory from the sanitised ids, confirms that it really lies
 * below the cache root, then decodes the file and recomputes its manifest hash. A store builds a
 * new directory beside the old one and renames it into place. Neither takes a lock itself, so a
 * caller that wants load, fetch and store of one bundle to be a single step runs them inside
 * WithRefLock.
 */
#include "daemon/runner/skill_bundle_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/fs.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "daemon/serverlink/wire_json.h"
#include "skillbundle/manifest.h"

namespace tavix::daemon {

namespace fs = std::filesystem;

namespace {

// The NUL between the parts keeps keys apart that would otherwise run together: "ab" with "c" and
// "a" with "bc" give different keys.
std::string bundleKey(std::string_view workspaceID, std::string_view source, std::string_view id,
                      std::string_view hash) {
  std::string key;
  key.append(workspaceID).push_back('\0');
  key.append(source).push_back('\0');
  key.append(id).push_back('\0');
  key.append(hash);
  return key;
}

// The hexadecimal digits of a digest, whether or not it carries the "sha256:" label.
std::string digestHex(std::string_view digest) {
  std::string d = ToLower(TrimSpace(digest));
  if (HasPrefix(d, "sha256:")) d.erase(0, 7);
  return d;
}

// Each file's stated digest and size, where the bundle states them, and the
// reference's file list, where it has one, must describe the content it carries.
bool filesMatch(const SkillRefData& ref, const SkillData& bundle) {
  // Keys and pointers refer into bundle.Files, which must not change while the map is in use.
  std::map<std::string_view, const SkillFileData*> byPath;
  for (const SkillFileData& f : bundle.Files) {
    const std::string hex = Sha256Hex(f.Content);
    if (!f.SHA256.empty() && digestHex(f.SHA256) != hex) return false;
    if (f.SizeBytes != 0 && f.SizeBytes != static_cast<std::int64_t>(f.Content.size())) return false;
    if (!byPath.emplace(f.Path, &f).second) return false;  // one path, one file
  }
  if (ref.Files.empty()) return true;
  if (ref.Files.size() != bundle.Files.size()) return false;
  for (const SkillFileRefData& r : ref.Files) {
    auto it = byPath.find(r.Path);
    if (it == byPath.end()) return false;
    const SkillFileData& f = *it->second;
    if (digestHex(r.SHA256) != Sha256Hex(f.Content)) return false;
    if (r.SizeBytes != static_cast<std::int64_t>(f.Content.size())) return false;
  }
  return true;
}

// The real path of `dir` is exactly the real cache root joined with `rel`: no link on
// the way leads elsewhere.
bool staysBelowRoot(const std::string& root, const std::string& dir, const std::string& rel) {
  std::error_code ec;
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return false;
  // canonical needs an existing path, so a bundle that was never stored fails here, and Load
  // treats it as a plain miss.
  fs::path realDir = fs::canonical(dir, ec);
  if (ec) return false;
  return realDir == (realRoot / rel).lexically_normal();
}

// The file's bytes when it is a regular file reached without following a link.
std::optional<std::string> readRegularNoFollow(const std::string& path) {
  // O_NOFOLLOW covers the last path component only; links among the directories are
  // staysBelowRoot's concern. The type is then checked on the open descriptor, so it is the type
  // of the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    // Only a clean end of file yields data. After a read error n is negative and the partial bytes
    // are dropped.
    if (n == 0) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string SkillBundleCache::rootFor(const std::string& workspacesRoot) {
  if (workspacesRoot.empty()) return "";
  return JoinPath(workspacesRoot, ".skill-cache", "v1");
}

// Works by rune, not by byte, so a two-byte letter becomes a single "_". For example "sha256:ab"
// gives "sha256_ab", and ".." gives "_..", which no longer names the parent directory.
std::string safeCacheSegment(std::string_view value) {
  if (value.empty()) return "_";
  std::string out;
  while (!value.empty()) {
    DecodedRune d = DecodeRuneInString(value);
    char32_t r = d.rune;
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
                r == '.' || r == '_';
    // An invalid byte decodes as U+FFFD of width one and is replaced like any other.
    out.push_back(keep ? static_cast<char>(r) : '_');
    // Moving on by at least one byte guarantees that the loop ends.
    value.remove_prefix(d.width == 0 ? 1 : d.width);
  }
  if (out == "." || out == "..") out.insert(0, "_");
  return out;
}

bool safeSkillFilePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::string cleaned = CleanPath(path);
  // Requiring the path to equal its cleaned form rejects "a//b", "a/./b", "a/../b" and "a/". A
  // leading "../" survives cleaning unchanged, which is why it needs the test below.
  if (cleaned != path || cleaned == ".") return false;
  return cleaned != ".." && !HasPrefix(cleaned, "../");
}

bool validateSkillBundle(const SkillRefData& ref, const SkillData& bundle) {
  if (bundle.ID != ref.ID || bundle.Source != ref.Source) return false;
  if (bundle.Hash != ref.Hash || static_cast<std::int64_t>(bundle.Files.size()) != ref.FileCount) return false;
  for (const SkillFileData& f : bundle.Files) {
    if (!safeSkillFilePath(f.Path)) return false;
  }
  // bundle.Hash is only what the bundle says about itself, so the hash is computed again from the
  // content. The cheap comparisons above come first to spare that work on an obvious mismatch.
  SkillRefData own = skillRefFromBundle(bundle);
  if (own.Hash != ref.Hash) return false;
  // A size of 0 in the reference means that none was stated.
  if (ref.SizeBytes > 0 && ref.SizeBytes != own.SizeBytes) return false;
  return filesMatch(ref, bundle);
}

// Hash, sizes and digests come from the manifest built here; the values the bundle states for them
// are not used.
SkillRefData skillRefFromBundle(const SkillData& bundle) {
  skillbundle::Skill in{bundle.ID, bundle.Source, bundle.Name, bundle.Description, bundle.Content, {}};
  for (const SkillFileData& f : bundle.Files) in.Files.push_back({f.Path, f.Content});
  skillbundle::Manifest m = skillbundle::BuildManifest(in);
  SkillRefData ref;
  ref.ID = bundle.ID;
  ref.Source = bundle.Source;
  ref.Hash = m.Hash;
  ref.SizeBytes = m.SizeBytes;
  ref.FileCount = m.FileCount;
  for (const skillbundle::FileRef& f : m.Files) ref.Files.push_back({f.Path, f.SHA256, f.SizeBytes});
  return ref;
}

std::string SkillBundleCache::bundlePath(std::string_view workspaceID, std::string_view source, std::string_view id,
                                         std::string_view hash) const {
  return JoinPath(root_, safeCacheSegment(workspaceID), safeCacheSegment(source), safeCacheSegment(id),
                  safeCacheSegment(hash), "bundle.json");
}

std::optional<SkillData> SkillBundleCache::Load(std::string_view workspaceID, const SkillRefData& ref) const {
  if (root_.empty()) return std::nullopt;
  const std::string path = bundlePath(workspaceID, ref.Source, ref.ID, ref.Hash);
  const std::string dir = PathDir(path);
  const std::string rel = JoinPath(safeCacheSegment(workspaceID), safeCacheSegment(ref.Source),
                                   safeCacheSegment(ref.ID), safeCacheSegment(ref.Hash));
  // A directory that leads out of the cache is not ours to read or clean.
  if (!staysBelowRoot(root_, dir, rel)) return std::nullopt;
  struct stat st {};
  // A missing file returns here, before the branch that deletes an invalid one.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> data = readRegularNoFollow(path);
  SkillData bundle;
  bool valid = false;
  if (data) {
    auto j = ParseJSON(*data);
    // FromJSON returns an error, hence the negation. It may leave bundle half filled, but bundle
    // is returned only when all three checks pass.
    valid = j && !FromJSON(*j, bundle) && validateSkillBundle(ref, bundle);
  }
  if (!valid) {
    ::unlink(path.c_str());  // a link is removed itself, never its target
    return std::nullopt;
  }
  return bundle;
}

Error SkillBundleCache::Store(std::string_view workspaceID, const SkillData& bundle) const {
  // A cache without a root reports success and writes nothing, so callers need no special case.
  if (root_.empty()) return {};
  for (const SkillFileData& f : bundle.Files) {
    if (!safeSkillFilePath(f.Path)) return Errorf("skill bundle file path {} is not safe", Quote(f.Path));
  }
  const std::string dir = PathDir(bundlePath(workspaceID, bundle.Source, bundle.ID, bundle.Hash));
  const std::string parent = PathDir(dir);
  // The temporary directory sits next to the target so that the final rename stays within one file
  // system.
  std::string tmp = JoinPath(parent, ".bundle-XXXXXX");
  if (!::mkdtemp(tmp.data())) {
    if (Error err = MkdirAll(parent, 0755)) return err;
    // The template is built again because a failed mkdtemp may have overwritten its X characters.
    tmp = JoinPath(parent, ".bundle-XXXXXX");
    if (!::mkdtemp(tmp.data())) return PathErr("mkdirtemp", tmp, errno);
  }
  // Covers every return below. After a successful rename the temporary path no longer exists and
  // there is nothing to remove.
  ScopeExit cleanup([path = tmp] {
    std::error_code ec;
    fs::remove_all(path, ec);
  });

  const std::string rel = JoinPath(safeCacheSegment(workspaceID), safeCacheSegment(bundle.Source),
                                   safeCacheSegment(bundle.ID));
  if (!staysBelowRoot(root_, parent, rel)) {
    return Errorf("skill bundle cache: {} leads out of the cache root", Quote(parent));
  }
  OrderedJson j = bundle;
  if (Error err = WriteFileAtomic(JoinPath(tmp, "bundle.json"), MarshalGo(j), 0644)) return err;
  std::error_code ec;
  // rename cannot replace a directory that has entries, so the old one goes first; a reader in
  // between finds no bundle and sees a miss.
  fs::remove_all(dir, ec);  // a link in its place is removed itself, never followed
  if (::rename(tmp.c_str(), dir.c_str()) != 0) return PathErr("rename", tmp, errno);
  return {};
}

// The mutex stays locked for as long as fn runs, so fn must not call WithRefLock again for the
// same reference. Calling Load and Store from it is fine, as they take no lock.
Error SkillBundleCache::WithRefLock(std::string_view workspaceID, const SkillRefData& ref,
                                    const std::function<Error()>& fn) {
  std::lock_guard lk(lockForKey(bundleKey(workspaceID, ref.Source, ref.ID, ref.Hash)));
  return fn();
}

// mu_ is held just for the lookup, so a slow fn on one key does not hold up the others. Entries
// must stay in the map: the returned reference is used after mu_ is released, and erasing one
// could destroy a mutex that is in use.
std::mutex& SkillBundleCache::lockForKey(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void to_json(OrderedJson& j, const SkillFileData& v) {
  j = OrderedJson{{"path", v.Path}, {"content", v.Content}};
  wire::PutOmitEmpty(j, "sha256", v.SHA256);
  // A size of 0 is left out, which filesMatch reads back as not stated.
  if (v.SizeBytes != 0) j["size_bytes"] = v.SizeBytes;
}

void to_json(OrderedJson& j, const SkillData& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  wire::PutOmitEmpty(j, "source", v.Source);
  j["name"] = v.Name;
  wire::PutOmitEmpty(j, "description", v.Description);
  wire::PutOmitEmpty(j, "hash", v.Hash);
  if (v.SizeBytes != 0) j["size_bytes"] = v.SizeBytes;
  j["content"] = v.Content;
  if (!v.Files.empty()) j["files"] = v.Files;
}

}  // namespace tavix::daemon
