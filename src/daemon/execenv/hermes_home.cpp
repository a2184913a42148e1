// Resolving the Hermes home a task mirrors, and building its overlay.
#include "daemon/execenv/hermes_home.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/execenv/provider_steps.h"
#include "daemon/execenv/skills_dir.h"

namespace tavix::execenv {

namespace fs = std::filesystem;

namespace {

// Names the mirror step neither links from the source home nor removes from the overlay as stale.
// The state marker is listed so that it outlives each reconcile. active_profile and profiles are
// listed although no step here writes them, which keeps the user's profile selection from being
// linked in.
const std::set<std::string, std::less<>> hermesOverriddenEntries = {
    "skills", "config.yaml", "memories", "active_profile", "profiles", ".env", ".tavix-task-local-state-v1"};
const std::set<std::string, std::less<>> hermesReservedProfileNames = {"hermes", "test", "tmp", "root", "sudo"};
constexpr const char* kStateMarker = ".tavix-task-local-state-v1";

const re2::RE2& hermesProfileNameRe() {
  static const re2::RE2 re("^[a-z0-9][a-z0-9_-]{0,63}$");
  return re;
}

std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.string();
}

Error fsErr(const std::error_code& ec) { return NewError(ec.message()); }

}  // namespace

std::string platformDefaultHermesHome() {
  const std::string home = Getenv("HOME");
  if (!home.empty()) return JoinPath(home, ".hermes");
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return JoinPath(tmp, ".hermes");
}

// Lets a path that does not exist yet be compared with resolved ones. With /a linking to /b and
// /a/x missing, /a/x/y fails at /a/x, the tail grows to x/y, /a resolves to /b and the result is
// /b/x/y. An empty path stays empty instead of becoming the current directory.
std::string resolvePathBestEffort(const std::string& path) {
  if (path.empty()) return "";
  const fs::path abs = absolute(path);
  std::error_code ec;
  fs::path resolved = fs::canonical(abs, ec);
  if (!ec) return resolved.string();
  // Walk up to the nearest ancestor that resolves and keep the missing tail.
  fs::path tail;
  for (fs::path cur = abs; cur.has_relative_path(); cur = cur.parent_path()) {
    tail = tail.empty() ? cur.filename() : cur.filename() / tail;
    fs::path parent = cur.parent_path();
    fs::path r = fs::canonical(parent, ec);
    if (!ec) return CleanPath((r / tail).string());
  }
  return abs.string();
}

// Works on the text alone, so callers resolve links first. A path counts as under itself. The test
// is for "../" and not just two leading dots because /h/..x is a real child of /h, with the
// relative form "..x".
bool isPathUnder(const std::string& parent, const std::string& child) {
  const std::string rel = fs::path(child).lexically_relative(fs::path(parent)).string();
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return rel != ".." && !HasPrefix(rel, "../");
}

// Finds the directory that holds profiles/. Anything at or below the default home maps to the
// default, so ~/.hermes/profiles/work gives ~/.hermes. Elsewhere /srv/h/profiles/work gives
// /srv/h, and /srv/h is its own root.
std::string hermesRootFromHome(const std::string& home) {
  const std::string def = platformDefaultHermesHome();
  if (home.empty()) return def;
  if (isPathUnder(resolvePathBestEffort(def), resolvePathBestEffort(home))) return def;
  const fs::path h(CleanPath(home));
  if (h.parent_path().filename() == "profiles") return h.parent_path().parent_path().string();
  return home;
}

std::string readHermesActiveProfile(const std::string& root) {
  auto text = ReadRegularFile(JoinPath(root, "active_profile"));
  // A missing or unreadable file counts as no selection, the same as one that names default.
  if (!text) return "";
  std::string name = TrimSpace(*text);
  return name == "default" ? "" : name;
}

hermesProfileDirResult hermesProfileDir(const std::string& root, const std::string& rawName) {
  const std::string trimmed = TrimSpace(rawName);
  if (trimmed.empty()) return {"", false, NewError("hermes profile name cannot be empty")};
  // Lowercased before the checks, so Work selects profiles/work. The pattern then admits 1 to 64
  // characters without a slash or dot, which keeps the joined path exactly one level below
  // profiles.
  const std::string name = ToLower(trimmed);
  // The default profile is the root itself, and its absence is tolerated; a named profile has to
  // exist.
  if (name == "default") return {root, false, {}};
  if (!RE2::FullMatch(name, hermesProfileNameRe())) {
    return {"", false, Errorf("invalid hermes profile name {}", Quote(name))};
  }
  if (hermesReservedProfileNames.count(name)) {
    return {"", false, Errorf("hermes profile name {} is reserved", Quote(name))};
  }
  return {JoinPath(root, "profiles", name), true, {}};
}

HermesProfileResolution ResolveHermesProfile(const std::string& customHome, const std::string& profileName,
                                             bool profileGiven) {
  std::string base = TrimSpace(customHome);
  if (base.empty()) base = TrimSpace(Getenv("HERMES_HOME"));
  if (base.empty()) base = platformDefaultHermesHome();
  base = absolute(base);
  const std::string root = hermesRootFromHome(base);
  std::string name = profileName;
  if (!profileGiven) {
    // A base that already is a profile directory is taken as it stands: the active profile of its
    // root is not consulted, and the directory must exist.
    if (fs::path(CleanPath(base)).parent_path().filename() == "profiles") return {base, true, {}};
    name = readHermesActiveProfile(root);
    if (name.empty()) return {base, false, {}};
  }
  // A name that was given but is blank gets this far and fails in hermesProfileDir, instead of
  // quietly falling back to the active profile.
  hermesProfileDirResult dir = hermesProfileDir(root, name);
  if (dir.err) return {"", false, dir.err};
  return {dir.dir, dir.mustExist, {}};
}

bool isHermesOverlayOwnedEntry(const std::string& name) { return hermesOverriddenEntries.count(name) > 0; }
bool isHermesTaskLocalStateEntry(const std::string& name) { return name == "state.db" || HasPrefix(name, "state.db-"); }

// --- overlay steps ------------------------------------------------------------------------

namespace {

Error writeOverlayFile(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, 0600, ".hermes-tmp-*");
}

// Clears state.db entries once, in an overlay that has no marker yet; with the marker present they
// belong to the task and are kept. The marker is written last, so a cleanup that fails halfway is
// tried again at the next preparation.
Error prepareHermesTaskLocalState(const std::string& hermesHome) {
  const std::string marker = JoinPath(hermesHome, kStateMarker);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the marker's place is an error and not
  // taken for the marker.
  if (::lstat(marker.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return {};
    return Errorf("state marker is not a regular file: {}", marker);
  }
  if (errno != ENOENT) return Wrap(PathErr("lstat", marker, errno), "stat state marker");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(hermesHome, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isHermesTaskLocalStateEntry(name)) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    if (rm) return Wrapf(fsErr(rm), "remove legacy task state {}", entry.path().string());
  }
  if (ec) return Wrap(fsErr(ec), "read overlay home");
  return writeOverlayFile(marker, "task-local Hermes state\n");
}

Error linkSharedHermesEntry(const std::string& src, const std::string& dst) {
  std::error_code ec;
  const fs::file_status dstStatus = fs::symlink_status(dst, ec);
  if (fs::exists(dstStatus)) {
    // A link that already points at src is left alone, so preparing the same overlay again does
    // not replace it.
    if (fs::is_symlink(dstStatus) && fs::read_symlink(dst, ec).string() == src && !ec) return {};
    std::error_code rm;
    // Removing a symbolic link this way deletes the link and not what it points to, so the user's
    // own entry survives.
    fs::remove_all(dst, rm);
    if (rm) return Wrapf(fsErr(rm), "remove stale {}", dst);
  }
  struct stat st {};
  // stat follows links: a source entry that vanished after the listing, or a dangling link, gets
  // no new link and is no error.
  if (::stat(src.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Wrapf(PathErr("stat", src, errno), "stat {}", src);
  }
  fs::create_symlink(src, dst, ec);
  if (ec) return fsErr(ec);
  return {};
}

Error mirrorSharedHermesHome(const std::string& sourceHome, const std::string& hermesHome) {
  std::set<std::string> mirrored;
  std::error_code ec;
  std::vector<std::string> names;
  // A source home that is not a directory leaves the list empty. Nothing is linked then, and links
  // from an earlier preparation are removed below as stale.
  if (fs::is_directory(sourceHome, ec)) {
    for (const auto& entry : fs::directory_iterator(sourceHome, ec)) names.push_back(entry.path().filename().string());
    if (ec) return Wrap(fsErr(ec), "read shared home");
  }
  // A fixed order makes the same entry fail first on every run, whatever order the directory is
  // read in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (isHermesOverlayOwnedEntry(name) || isHermesTaskLocalStateEntry(name)) continue;
    if (Error err = linkSharedHermesEntry(JoinPath(sourceHome, name), JoinPath(hermesHome, name))) {
      return Wrapf(err, "mirror {}", name);
    }
    mirrored.insert(name);
  }
  // Entries that left the source home leave the overlay.
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(hermesHome, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isHermesOverlayOwnedEntry(name) && !isHermesTaskLocalStateEntry(name) && !mirrored.count(name)) {
      stale.push_back(entry.path());
    }
  }
  if (ec) return Wrap(fsErr(ec), "read overlay home");
  // Removed only after the listing has ended, so the directory does not change while it is being
  // iterated.
  for (const fs::path& p : stale) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) return Wrapf(fsErr(rm), "reconcile stale {}", p.filename().string());
  }
  return {};
}

Error writeDerivedHermesConfig(const std::string& sourceHome, const std::string& hermesHome,
                               const std::map<std::string, std::string>& env, const Logger& logger) {
  const std::string dst = JoinPath(hermesHome, "config.yaml");
  auto text = ReadRegularFile(JoinPath(sourceHome, "config.yaml"));
  if (!text) {
    // Only a missing file leads to a fresh document. Any other read error stops the preparation,
    // so that the user's settings are not silently dropped.
    if (!Is(text.error(), ErrNotExist)) return Wrap(text.error(), "read shared config");
    // A document that did not exist gets no memory setting of its own.
    std::string body = "skills:\n  external_dirs:\n";
    // The JSON form quotes and escapes the path, which YAML reads as a double-quoted string; a
    // colon or hash in a path therefore stays part of it.
    for (const std::string& d : computeHermesExternalDirs(sourceHome, {}, env)) body += "    - " + Json(d).dump() + "\n";
    return writeOverlayFile(dst, body);
  }
  auto derived = deriveHermesConfigText(*text, computeHermesExternalDirs(sourceHome, existingHermesExternalDirs(*text), env));
  // A config that cannot be edited does not fail the task: it is written unchanged, without the
  // computed external_dirs, and the warning tells which kind of failure it was.
  if (!derived) {
    const bool notMapping = derived.error().Message() == "hermes config: unexpected root node";
    logger.Warn(notMapping ? "execenv: hermes-home set external_dirs failed; copying verbatim"
                           : "execenv: hermes-home config parse failed; copying verbatim",
                {{"error", derived.error()}});
    return writeOverlayFile(dst, *text);
  }
  if (Error err = writeOverlayFile(dst, *derived)) return Wrap(err, "marshal hermes config");
  return {};
}

Error writeDerivedHermesEnv(const std::string& sourceHome, const std::string& hermesHome) {
  auto text = ReadRegularFile(JoinPath(sourceHome, ".env"));
  std::string content;
  if (text) {
    content = *text;
  } else if (!Is(text.error(), ErrNotExist)) {
    return Wrap(text.error(), "read shared .env");
  }
  // The user's own assignment has to go, or the file would name two homes. A missing .env arrives
  // here as empty text and yields a file with just the overlay's line.
  content = stripDotenvAssignment(content, "HERMES_HOME");
  // Without this, a last line lacking its line feed would run into the new one: A=1 would become
  // A=1HERMES_HOME=...
  if (!content.empty() && content.back() != '\n') content += "\n";
  content += "HERMES_HOME='" + hermesHome + "'\n";
  return writeOverlayFile(JoinPath(hermesHome, ".env"), content);
}

Error writeHermesBoundSkills(const std::string& hermesHome, const std::vector<SkillContextForEnv>& skills) {
  const std::string dir = JoinPath(hermesHome, "skills");
  std::error_code ec;
  // Rebuilt from nothing each time, so a skill no longer bound to the task does not linger.
  fs::remove_all(dir, ec);
  if (ec) return Wrap(fsErr(ec), "clear hermes skills dir");
  if (skills.empty()) {
    if (::mkdir(dir.c_str(), 0700) != 0) return PathErr("mkdir", dir, errno);
    return {};
  }
  if (Error err = MkdirAll(dir, 0755)) return err;
  return writeSkillFiles(dir, skills, nullptr);
}

}  // namespace

std::string dotenvLineKey(const std::string& raw) {
  std::string line = TrimSpace(raw);
  if (line.empty() || line[0] == '#') return "";
  // Needs a blank after the word: "export FOO=1" gives FOO, while "exporter=1" keeps its key
  // exporter.
  if (HasPrefix(line, "export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
    line = TrimSpace(std::string_view(line).substr(6));
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return "";
  return TrimSpace(std::string_view(line).substr(0, eq));
}

std::string stripDotenvAssignment(const std::string& content, const std::string& key) {
  std::vector<std::string> kept;
  for (const std::string& line : Split(content, "\n")) {
    // Comments and lines without a key yield "", which differs from a non-empty key, so they are
    // kept. Stripping HERMES_HOME from "A=1", "export HERMES_HOME=/x", "B=2" leaves the first and
    // last.
    if (dotenvLineKey(line) != key) kept.push_back(line);
  }
  return JoinStrings(kept, "\n");
}

Error prepareHermesHome(const std::string& hermesHome, const std::string& sourceHomeIn, bool sourceMustExist,
                        const std::vector<SkillContextForEnv>& skills, const std::map<std::string, std::string>& env,
                        const Logger& logger) {
  std::string sourceHome = TrimSpace(sourceHomeIn);
  if (sourceHome.empty()) sourceHome = platformDefaultHermesHome();
  // Checked before anything is created, so a missing profile leaves no half-built overlay behind.
  if (sourceMustExist) {
    auto dir = IsDir(sourceHome);
    if (!dir || !*dir) {
      return Errorf("hermes profile home {} not found (create it with `hermes profile create`)", Quote(sourceHome));
    }
  }
  if (Error err = MkdirAll(hermesHome, 0700)) return Wrap(err, "create hermes-home dir");
  // Sets the mode explicitly, which also covers a directory that existed before with wider
  // permissions.
  if (::chmod(hermesHome.c_str(), 0700) != 0) return Wrap(PathErr("chmod", hermesHome, errno), "chmod hermes-home dir");
  // Runs ahead of the mirror, which skips state entries and so would not clear old ones itself.
  if (Error err = prepareHermesTaskLocalState(hermesHome)) return Wrap(err, "prepare task-local state");
  const std::string memories = JoinPath(hermesHome, "memories");
  if (Error err = MkdirAll(memories, 0700)) return Wrap(err, "create task memories dir");
  if (Error err = mirrorSharedHermesHome(sourceHome, hermesHome)) return Wrap(err, "mirror shared hermes home");
  if (Error err = writeDerivedHermesConfig(sourceHome, hermesHome, env, logger)) return Wrap(err, "derive hermes config");
  if (Error err = writeDerivedHermesEnv(sourceHome, hermesHome)) return Wrap(err, "derive hermes .env");
  return writeHermesBoundSkills(hermesHome, skills);
}

}  // namespace tavix::execenv
