// The model catalogue a Codex configuration names, copied into the task home when it
// is named by a relative path, and the models cache, kept only while it belongs to the
// shared configuration it was made under (a fingerprint binding).
#include <toml++/toml.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "daemon/execenv/codex_home.h"

namespace tavix::execenv {

namespace fs = std::filesystem;

namespace {

// Name of the file in the task home that holds the fingerprint of the shared configuration the
// models cache was last accepted under.
constexpr const char* kBinding = ".models_cache_config.sha256";

// The top-level `model_catalog_json` of a configuration text, trimmed.
Result<std::string> modelCatalogValue(std::string_view text) {
  // A missing key and a key that holds something other than a string both give an empty string,
  // which callers take as "no catalogue configured". Only text that does not parse is an error.
  try {
    toml::table doc = toml::parse(text);
    if (auto v = doc["model_catalog_json"].value<std::string>()) return TrimSpace(*v);
    return std::string();
  } catch (const toml::parse_error& e) {
    return Fail(NewError(std::string(e.description())));
  }
}

// Removes a file, a link itself or a whole tree. A path that does not exist counts as success,
// which lets the binding be removed below without a check.
Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return PathErr("unlinkat", path, ec.value());
  return {};
}

}  // namespace

// The order of the tests matters: "~/" has to be tried before the bare "~" test, which refuses
// whatever is left. With HOME=/home/u and a shared home of /srv/codex, "~/m.json" gives
// /home/u/m.json, "m.json" gives /srv/codex/m.json, and "~bob/m.json" is an error.
Result<std::string> resolveCodexConfigPath(std::string_view configured, const std::string& shared) {
  if (HasPrefix(configured, "/")) return CleanPath(configured);
  if (HasPrefix(configured, "~/") || HasPrefix(configured, "~\\")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      return Fail(Errorf("resolve model_catalog_json {}: user home: $HOME is not defined", Quote(configured)));
    }
    return JoinPath(home, configured.substr(2));
  }
  if (HasPrefix(configured, "~")) {
    return Fail(Errorf("model_catalog_json {} uses unsupported ~user expansion", Quote(configured)));
  }
  return JoinPath(shared, CleanPath(configured));
}

// Reads config.toml of the task home, not the shared one, so that file has to be in place before
// this runs. With no config.toml or no catalogue named there is nothing to do. A relative name is
// looked up under the shared home and copied to the same relative place in the task home.
Error syncCodexModelCatalog(const std::string& home, const std::string& shared) {
  const std::string config = JoinPath(home, "config.toml");
  auto text = ReadRegularFile(config);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return {};
    return Wrapf(text.error(), "read {}", config);
  }
  auto value = modelCatalogValue(*text);
  if (!value) return Wrapf(value.error(), "parse {}", config);
  if (value->empty()) return {};
  auto resolved = resolveCodexConfigPath(*value, shared);
  if (!resolved) return resolved.error();
  struct stat st {};
  // stat follows links, so a link to an existing catalogue is accepted and a dangling one is
  // reported as missing. The check comes before the early return below, so it covers absolute
  // names as well.
  if (::stat(resolved->c_str(), &st) != 0) {
    return Wrapf(PathErr("stat", *resolved, errno), "model_catalog_json {} resolved to missing file {}", Quote(*value),
                 *resolved);
  }
  // These names lead to the same file whichever Codex home is in use, so no copy is needed.
  if (HasPrefix(*value, "/") || HasPrefix(*value, "~")) return {};
  const std::string rel = CleanPath(*value);
  // Keeps the copy inside the task home: "../m.json" would otherwise be written beside it. Only
  // the start of the path is tested, which is why the cleaned form is used and not the configured
  // text.
  if (rel.empty() || rel == "." || HasPrefix(rel, "/") || rel == ".." || HasPrefix(rel, "../")) {
    return Errorf("model_catalog_json {} must be a local relative path or an absolute path", Quote(*value));
  }
  const std::string target = JoinPath(home, rel);
  if (Error err = MkdirAll(PathDir(target), 0755)) return Wrapf(err, "create model catalog directory {}", PathDir(target));
  // copyFile refuses an existing destination, so the copy of an earlier run has to go first. lstat
  // also notices a dangling link, which stat would report as absent.
  if (::lstat(target.c_str(), &st) == 0) {
    if (Error err = removeAll(target)) return Wrapf(err, "remove stale model catalog {}", target);
  } else if (errno != ENOENT) {
    return Wrapf(PathErr("lstat", target, errno), "stat model catalog {}", target);
  }
  return Wrapf(copyFile(*resolved, target), "copy model_catalog_json {} to {}", *resolved, target);
}

// Hashes config.json, config.toml and the catalogue that config.toml names, each as name, NUL,
// length, NUL, contents. The lengths keep bytes from moving between files without changing the
// digest. An edit to the catalogue alone changes the result too, and a named catalogue that cannot
// be read is an error.
Result<std::string> codexModelsCacheConfigFingerprint(const std::string& shared) {
  Sha256 h;
  std::string tomlText;
  bool tomlPresent = false;
  for (const char* name : {"config.json", "config.toml"}) {
    const std::string path = JoinPath(shared, name);
    auto data = ReadRegularFile(path);
    h.Update(name);
    // The length is given because a view built from "\0" alone would be empty.
    h.Update(std::string_view("\0", 1));
    if (!data) {
      if (!Is(data.error(), ErrNotExist)) return Fail(Wrapf(data.error(), "read codex model cache config {}", path));
      // A present file has a decimal length at this place, so an absent file never hashes like an
      // empty one, which gives "0".
      h.Update("missing");
      h.Update(std::string_view("\0", 1));
      continue;
    }
    h.Update(std::to_string(data->size()));
    h.Update(std::string_view("\0", 1));
    h.Update(*data);
    if (std::string_view(name) == "config.toml") {
      tomlPresent = true;
      tomlText = std::move(*data);
    }
  }
  if (tomlPresent && !tomlText.empty()) {
    auto value = modelCatalogValue(tomlText);
    if (!value) return Fail(Wrapf(value.error(), "parse codex model cache config {}", JoinPath(shared, "config.toml")));
    if (!value->empty()) {
      auto resolved = resolveCodexConfigPath(*value, shared);
      if (!resolved) return Fail(resolved.error());
      auto catalog = ReadRegularFile(*resolved);
      if (!catalog) return Fail(Wrapf(catalog.error(), "read model_catalog_json {}", *resolved));
      h.Update("model_catalog_json");
      h.Update(std::string_view("\0", 1));
      h.Update(std::to_string(catalog->size()));
      h.Update(std::string_view("\0", 1));
      h.Update(*catalog);
    }
  }
  return HexDigest(h.Final());
}

// Keeps the cache only when the binding equals the current fingerprint; otherwise drops it and
// writes a new binding. The fingerprint is computed first, so an unreadable shared configuration
// leaves the task home untouched.
Error syncCodexModelsCache(const std::string& home, const std::string& shared, bool freshHome) {
  auto fingerprint = codexModelsCacheConfigFingerprint(shared);
  if (!fingerprint) return fingerprint.error();

  const std::string binding = JoinPath(home, kBinding);
  std::string bound;
  bool isBound = false;
  struct stat st {};
  if (::lstat(binding.c_str(), &st) == 0) {
    // A link or directory under this name is not read; it is removed and the home counts as
    // unbound.
    if (!S_ISREG(st.st_mode)) {
      if (Error err = removeAll(binding)) return Wrapf(err, "remove non-regular codex models cache binding {}", binding);
    } else {
      auto data = ReadRegularFile(binding);
      if (!data) return Wrapf(data.error(), "read codex models cache binding {}", binding);
      // The binding is written with a final newline, which has to go before the comparison.
      bound = TrimSpace(*data);
      isBound = true;
    }
  } else if (errno != ENOENT) {
    return Wrapf(PathErr("lstat", binding, errno), "stat codex models cache binding {}", binding);
  }

  const std::string cache = JoinPath(home, "models_cache.json");
  bool cacheExists = false;
  bool cacheRegular = false;
  if (::lstat(cache.c_str(), &st) == 0) {
    cacheExists = true;
    cacheRegular = S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    return Wrapf(PathErr("lstat", cache, errno), "stat codex models cache {}", cache);
  }

  if (isBound && bound == *fingerprint) {
    // The binding still holds, but a cache that is a link or directory is dropped without a
    // replacement.
    if (cacheExists && !cacheRegular) {
      if (Error err = removeAll(cache)) return Wrapf(err, "remove non-regular codex models cache {}", cache);
    }
    return {};
  }
  if (cacheExists) {
    if (Error err = removeAll(cache)) return Wrapf(err, "remove unbound codex models cache {}", cache);
  }
  // cacheExists still tells what was found at the start, so a cache removed just above is not
  // replaced from the shared home. Only a new home with neither file is seeded.
  if (freshHome && !isBound && !cacheExists) {
    if (Error err = seedCopiedFile(JoinPath(shared, "models_cache.json"), cache)) {
      return Wrap(err, "seed codex models cache");
    }
  }
  // The binding is written last. If a step fails before that, no matching binding is left behind,
  // and the next call treats the cache as unbound again.
  if (Error err = removeAll(binding)) return Wrapf(err, "remove prior codex models cache binding {}", binding);
  return Wrapf(WriteFileAtomic(binding, *fingerprint + "\n", 0644), "write codex models cache binding {}", binding);
}

}  // namespace tavix::execenv
