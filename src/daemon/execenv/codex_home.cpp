// The per-task Codex home: links, copies, sanitising, plugin cache, the user's own
// skills, the sandbox policy and the preparation that runs them in order.
#include "daemon/execenv/codex_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "daemon/execenv/codex_config.h"
#include "selfexec/selfexec.h"
#include "skillbundle/local_skill_dir.h"
#include "skillbundle/manifest.h"

namespace tavix::execenv {

namespace fs = std::filesystem;

namespace {

// Linked, not copied: the task and the user's own Codex share one login, and a write through the
// link lands in the shared file.
constexpr const char* kLinkedFiles[] = {"auth.json"};
struct copiedFile {
  const char* name;
  mode_t mode;
};
// The configuration copies receive MCP servers with their tokens: owner only.
constexpr copiedFile kCopiedFiles[] = {{"config.json", 0600}, {"config.toml", 0600}, {"instructions.md", 0644}};

// Hands back errno itself, so callers can tell "absent" (ENOENT) from a real failure. lstat looks
// at the entry, not its target, so a dangling link counts as present.
int lstatErr(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 ? 0 : errno; }

// A symlink is removed as a link and its target stays; a path that is already absent is no error.
Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return PathErr("unlinkat", path, ec.value());
  return {};
}

// unlink refuses a directory with EISDIR on Linux and EPERM on macOS, hence the second try with
// rmdir, which takes an empty directory only. An absent path counts as done.
Error removeOne(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return PathErr("remove", path, errno);
}

// The target as written in the link, not resolved. A failed read gives an empty string, which
// matches no real path in the comparisons below.
std::string readLinkText(const std::string& path) {
  std::error_code ec;
  fs::path t = fs::read_symlink(path, ec);
  return ec ? std::string() : t.string();
}

std::string userHomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// A POSIX shell word that stands for exactly `s`.
std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Empty when the program's path can't be resolved; prepareTaskHome then writes no profile.
std::string selfExecutableDir() {
  auto exe = selfexec::Resolve();
  return exe ? PathDir(*exe) : std::string();
}

}  // namespace

std::string resolveSharedCodexHome() {
  // An empty CODEX_HOME counts as unset. A relative one is resolved against the daemon's working
  // directory, because the result ends up as link text, which would otherwise be read relative to
  // the link's own folder.
  if (const char* v = std::getenv("CODEX_HOME"); v && *v) {
    std::error_code ec;
    fs::path abs = fs::absolute(v, ec);
    if (!ec) return CleanPath(abs.string());
  }
  if (std::string home = userHomeDir(); !home.empty()) return JoinPath(home, ".codex");
  const char* tmp = std::getenv("TMPDIR");
  return JoinPath((tmp && *tmp) ? std::string(tmp) : std::string("/tmp"), ".codex");
}

std::string codexHostGOOS() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

Error ensureSymlink(const std::string& src, const std::string& dst) {
  struct stat st {};
  // stat follows links, so a source that is itself a dangling link counts as absent too. In that
  // case dst stays as it is, even if an earlier run put something there.
  if (::stat(src.c_str(), &st) != 0) return {};
  if (lstatErr(dst, &st) == 0) {
    // Compares the link text, not the file reached: a link to the same file by another spelling is
    // replaced. Anything else at dst, a whole directory included, is removed to make room.
    if (S_ISLNK(st.st_mode) && readLinkText(dst) == src) return {};
    if (Error err = removeAll(dst)) return Wrapf(err, "remove stale dst {}", dst);
  }
  if (::symlink(src.c_str(), dst.c_str()) != 0) return MakeError<PathError>("symlink", dst, ErrnoErr(errno));
  return {};
}

// The user's file may be anything a link names (a FIFO, /dev/zero): the copy refuses
// what is not a bounded regular file.
Error copyFileMode(const std::string& src, const std::string& dst, mode_t mode) {
  return Wrapf(CopyRegularFile(src, dst, mode), "copy {} \u2192 {}", src, dst);
}

Error copyFile(const std::string& src, const std::string& dst) { return copyFileMode(src, dst, 0644); }

// Makes dst mirror src, absence included: when the user has deleted the file, the task's copy goes
// too. Compare seedCopiedFile, which keeps what is already there.
Error syncCopiedFile(const std::string& src, const std::string& dst, mode_t mode) {
  struct stat st {};
  const bool srcExists = ::stat(src.c_str(), &st) == 0;
  // Only ENOENT and ENOTDIR mean "no such file". Any other failure returns before dst is touched,
  // so a source that can't be examined does not pass for a deleted one.
  if (!srcExists && errno != ENOENT && errno != ENOTDIR) {
    return Wrapf(PathErr("stat", src, errno), "stat src {}", src);
  }
  struct stat dst_st {};
  const bool dstExists = lstatErr(dst, &dst_st) == 0;
  // A regular dst with a live source is left for the atomic write to replace. A link or directory
  // in its place is cleared first.
  if (dstExists && (!srcExists || !S_ISREG(dst_st.st_mode))) {
    if (Error err = removeAll(dst)) return Wrapf(err, "remove stale dst {}", dst);
  }
  if (!srcExists) return {};
  // The agent reads these files: the fresh copy replaces the old one whole, so a
  // copy that fails half way never leaves a truncated file.
  auto data = ReadRegularFile(src);
  if (!data) return Wrapf(data.error(), "open {}", src);
  return Wrapf(WriteFileAtomic(dst, *data, mode), "create {}", dst);
}

// Fills a gap only: a regular file at dst wins even when the source is newer, so changes made in
// the task's home survive. A link or other entry there is removed and seeded anew.
Error seedCopiedFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  int e = lstatErr(dst, &st);
  if (e == 0) {
    if (S_ISREG(st.st_mode)) return {};
    if (Error err = removeAll(dst)) return Wrapf(err, "remove non-regular dst {}", dst);
  } else if (e != ENOENT) {
    return Wrapf(PathErr("lstat", dst, e), "stat dst {}", dst);
  }
  if (::stat(src.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Wrapf(PathErr("stat", src, errno), "stat src {}", src);
  }
  return copyFile(src, dst);
}

Error writeFileKeepingMode(const std::string& path, std::string_view data, mode_t newMode) {
  struct stat st {};
  mode_t mode = newMode;
  // stat follows a link, so the mode kept is the target's. The mask drops the file-type bits and
  // leaves the permission bits; newMode serves only where no regular file exists yet.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return WriteFileAtomic(path, data, mode);
}

// Drops each [[skills.config]] header and the lines after it up to the next line that starts with
// "[". For example, the lines a=1, [[skills.config]], path="x", [b], c=2 become a=1, [b], c=2.
// When the header occurs, trailing line feeds are also reduced to one.
std::string stripSkillsConfigEntries(std::string_view text) {
  // Returned byte for byte, so sanitizeCopiedCodexConfig sees no difference and skips the write.
  if (text.find("[[skills.config]]") == std::string_view::npos) return std::string(text);
  std::vector<std::string> kept;
  bool inSkills = false;
  for (const std::string& line : Split(text, "\n")) {
    const std::string t = TrimSpace(line);
    if (HasPrefix(t, "[")) {
      if (t == "[[skills.config]]") {
        inSkills = true;
        continue;
      }
      inSkills = false;
      kept.push_back(line);
      continue;
    }
    if (!inSkills) kept.push_back(line);
  }
  std::string out = JoinStrings(kept, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += "\n";
  // A file that held nothing but these entries becomes empty rather than a lone line feed.
  if (TrimSpace(out).empty()) return "";
  return out;
}

Error sanitizeCopiedCodexConfig(const std::string& configPath) {
  auto text = ReadRegularFile(configPath);
  if (!text) {
    // The user may have no config.toml, in which case syncCopiedFile left none here either.
    if (Is(text.error(), ErrNotExist)) return {};
    return Wrap(text.error(), "read config.toml");
  }
  std::string out = stripSkillsConfigEntries(*text);
  if (out == *text) return {};
  return Wrap(writeFileKeepingMode(configPath, out, 0600), "write config.toml");
}

Error exposeSharedCodexPluginCache(const std::string& home, const std::string& shared) {
  const std::string sharedCache = JoinPath(shared, "plugins", "cache");
  // The target is created in the shared home before the link is made, so the link does not dangle
  // when the user has no plugin cache yet.
  if (Error err = MkdirAll(sharedCache, 0755)) return Wrap(err, "create shared plugin cache dir");
  const std::string plugins = JoinPath(home, "plugins");
  if (Error err = MkdirAll(plugins, 0755)) return Wrap(err, "create codex plugin dir");
  const std::string link = JoinPath(plugins, "cache");
  struct stat st {};
  if (lstatErr(link, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (readLinkText(link) == sharedCache) return {};
      // Removes the link alone; the cache it points to stays. A real file or directory at this
      // path goes with all its contents in the branch below.
      if (Error err = removeOne(link)) return Wrap(err, "remove stale plugin cache link");
    } else if (Error err = removeAll(link)) {
      return Wrap(err, "remove stale plugin cache path");
    }
  }
  if (::symlink(sharedCache.c_str(), link.c_str()) != 0) {
    return Wrap(MakeError<PathError>("symlink", link, ErrnoErr(errno)), "expose shared plugin cache");
  }
  return {};
}

// Tells apart the three outcomes of the linking step: nothing there, a link, or a real file. It
// logs size and time but no content, and a failure here does not affect the preparation.
void logCodexAuthState(const std::string& authPath, const Logger& logger) {
  struct stat st {};
  if (int e = lstatErr(authPath, &st); e != 0) {
    logger.Info("execenv: codex auth.json absent", {{"path", authPath}, {"error", PathErr("lstat", authPath, e)}});
  } else if (S_ISLNK(st.st_mode)) {
    logger.Info("execenv: codex auth.json is symlink", {{"path", authPath}, {"target", readLinkText(authPath)}});
  } else {
    logger.Info("execenv: codex auth.json is regular file",
                {{"path", authPath},
                 {"size", static_cast<std::int64_t>(st.st_size)},
                 {"mtime", FormatRFC3339(std::chrono::system_clock::from_time_t(st.st_mtime))}});
  }
}

namespace {

// A fresh copy of one skill: its SKILL.md and its other files within the caps.
Error seedSkillCopy(const std::string& skillDir, const std::string& dst) {
  // The document and the file list are both read before the old copy is removed, so a skill that
  // can't be read leaves the earlier copy in place.
  auto doc = skillbundle::ReadSkillDocument(skillDir);
  if (!doc) return doc.error();
  auto files = skillbundle::CollectSkillFiles(skillDir, {.withContents = true, .everyFile = true});
  if (!files) return files.error();
  // Clearing the folder first drops files the skill no longer has.
  if (Error err = removeAll(dst)) return Wrapf(err, "remove stale dst {}", dst);
  if (Error err = MkdirAll(dst, 0755)) return err;
  if (Error err = WriteFileAtomic(JoinPath(dst, "SKILL.md"), *doc, 0644)) return err;
  for (const skillbundle::SkillFile& f : *files) {
    const std::string target = JoinPath(dst, f.Path);
    // A skill file may sit in a subfolder, whose directory must exist before the write.
    if (Error err = MkdirAll(PathDir(target), 0755)) return err;
    if (Error err = WriteFileAtomic(target, f.Content, 0644)) return err;
  }
  return {};
}

}  // namespace

// One skill's failure is logged and the rest go on. An error comes back only when the shared
// folder can't be examined; a missing one means there is nothing to seed.
Error seedUserCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& skills,
                          const Logger& logger) {
  const std::string sharedSkills = JoinPath(resolveSharedCodexHome(), "skills");
  struct stat st {};
  if (::stat(sharedSkills.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Wrap(PathErr("stat", sharedSkills, errno), "stat shared skills dir");
  }
  if (!S_ISDIR(st.st_mode)) return {};
  std::set<std::string> reserved;
  // Both sides are compared as slugs, so names that differ in spelling but share a slug still
  // collide.
  for (const SkillContextForEnv& s : skills) reserved.insert(skillbundle::Slug(s.Name));
  // Only skills, found and read as the local-skills listing finds and reads them: no
  // link out of the folder is followed and each skill's size is capped, so a link to
  // a large tree of other files copies nothing.
  skillbundle::FindSkillDirs(sharedSkills, [&](const std::string& path, const std::string& rel) {
    // The first path component decides: "tools/lint" is tested as "tools", and "lint" alone stays
    // whole because find returns npos. A workspace skill therefore reserves a top-level folder
    // with everything nested under it.
    const std::string top = rel.substr(0, rel.find('/'));
    if (reserved.count(skillbundle::Slug(top))) {
      logger.Info("execenv: codex user-skill yields to workspace skill", {{"name", rel}});
      return;
    }
    if (Error err = seedSkillCopy(path, JoinPath(codexHome, "skills", rel))) {
      logger.Warn("execenv: codex user-skill copy failed", {{"name", rel}, {"error", err}});
    }
  });
  return {};
}

bool sharedCodexSkillClaimsSlug(std::string_view slug) {
  const std::string dir = JoinPath(resolveSharedCodexHome(), "skills");
  std::error_code ec;
  auto it = fs::directory_iterator(dir, ec);
  // A missing folder claims nothing. One that can't be opened for another reason counts as
  // claiming the slug, the cautious answer when its contents are unknown.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.' && name == slug) return true;
  }
  return false;
}

codexSandboxPolicy codexSandboxPolicyFor(std::string_view goos, std::string_view codexVersion) {
  // An empty goos means the host this program was built for; a given one lets the caller ask about
  // another platform.
  const std::string os = goos.empty() ? codexHostGOOS() : std::string(goos);
  codexSandboxPolicy p;
  if (os != "darwin") {
    p.Mode = "workspace-write";
    p.NetworkAccess = true;
    p.Reason = "non-darwin platform \u2014 seatbelt bug does not apply";
    return p;
  }
  p.Mode = "danger-full-access";
  // network_access is a setting of the workspace-write sandbox, so it carries no weight in this
  // mode. The version does not change the choice, only the wording of Reason.
  p.NetworkAccess = false;
  p.Reason = "codex on macOS: seatbelt ignores sandbox_workspace_write.network_access (openai/codex#10390)";
  if (codexVersion.empty()) p.Reason += " \u2014 version unknown, assuming broken";
  return p;
}

// Takes precedence over the platform's choice: on macOS it turns danger-full-access into
// workspace-write, while on Linux only Reason changes. Other fields of `base` are kept.
codexSandboxPolicy codexWorkspaceWritePromptPolicy(codexSandboxPolicy base, bool preferWorkspaceWrite) {
  if (!preferWorkspaceWrite) return base;
  base.Mode = "workspace-write";
  base.NetworkAccess = true;
  base.Reason = "approval prompt mode prefers Codex workspace-write sandbox";
  return base;
}

// Most steps log a warning and go on, since the task can still run without them. The exceptions
// return an error: the home itself, a goal run's sessions folder, the model catalogue, a models
// cache that can be neither synced nor discarded, and the gateway provider. The order matters, as
// the steps from the configuration copy onward edit the config.toml it brings in.
Error prepareCodexHomeWithOpts(const std::string& codexHome, const Logger& logger, const CodexHomeOptions& opts) {
  // 1. The home; it receives MCP configuration with tokens, so it is the owner's only.
  const std::string shared = resolveSharedCodexHome();
  struct stat st {};
  // Must be taken before MkdirAll, after which the home exists either way. The models cache step
  // needs to know whether this home is new.
  const bool freshHome = lstatErr(codexHome, &st) == ENOENT;
  if (Error err = MkdirAll(codexHome, 0700)) return Wrap(err, "create codex-home dir");
  // MkdirAll leaves the mode of an existing directory alone, so a reused home is tightened here.
  if (::chmod(codexHome.c_str(), 0700) != 0) {
    return Wrap(PathErr("chmod", codexHome, errno), "create codex-home dir");
  }

  // 2. Sessions.
  const std::string sessions = JoinPath(codexHome, "sessions");
  if (opts.GoalState) {
    if (Error err = MkdirAll(sessions, 0700)) return err;
    // lstat does not follow links, so a symlink to a directory is refused here as well, keeping a
    // goal run's sessions inside its own home.
    if (lstatErr(sessions, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Errorf("codex goal sessions dir {} must be a real directory", sessions);
    }
    (void)::chmod(sessions.c_str(), 0700);
  } else if (Error err = prepareCodexSessionsDir(codexHome, shared, opts, logger)) {
    logger.Warn("execenv: codex-home sessions dir prepare failed", {{"error", err}});
  }

  // 3-4. Linked credentials.
  for (const char* name : kLinkedFiles) {
    if (Error err = ensureSymlink(JoinPath(shared, name), JoinPath(codexHome, name))) {
      logger.Warn("execenv: codex-home symlink failed", {{"file", name}, {"error", err}});
    }
  }
  logCodexAuthState(JoinPath(codexHome, "auth.json"), logger);

  // 5-6. Fresh copies of the configuration.
  for (const copiedFile& f : kCopiedFiles) {
    // Replacing config.toml each time also discards the managed blocks of an earlier run; the
    // ensure steps below put them back.
    if (Error err = syncCopiedFile(JoinPath(shared, f.name), JoinPath(codexHome, f.name), f.mode)) {
      logger.Warn("execenv: codex-home sync failed", {{"file", f.name}, {"error", err}});
    }
  }
  const std::string config = JoinPath(codexHome, "config.toml");
  if (Error err = sanitizeCopiedCodexConfig(config)) {
    logger.Warn("execenv: codex-home sanitize config failed", {{"error", err}});
  }

  // 7-8. Model catalogue and models cache.
  if (Error err = syncCodexModelCatalog(codexHome, shared)) return Wrap(err, "sync codex model_catalog_json");
  // A cache that failed to sync may not fit this home, so it is deleted and the run continues
  // without it. If the deletion fails too, both messages go into one error and preparation stops.
  if (Error err = syncCodexModelsCache(codexHome, shared, freshHome)) {
    logger.Warn("execenv: codex-home models cache sync failed; discarding cache", {{"error", err}});
    if (Error rm = removeAll(JoinPath(codexHome, "models_cache.json"))) {
      return WithCause(fmt::format("sync codex models cache: {}; discard unsafe cache: {}", err.Message(),
                                   rm.Message()),
                       rm);
    }
  }

  // 9. Plugin cache.
  if (Error err = exposeSharedCodexPluginCache(codexHome, shared)) {
    logger.Warn("execenv: codex-home plugin cache exposure failed", {{"error", err}});
  }

  // 10-13. Managed blocks.
  codexSandboxPolicy policy = codexWorkspaceWritePromptPolicy(codexSandboxPolicyFor(opts.GOOS, opts.CodexVersion),
                                                              opts.PreferWorkspaceWrite);
  policy.WritableRoots = opts.WritableRoots;
  if (Error err = ensureCodexSandboxConfig(config, opts.CodexVersion, logger, policy)) {
    logger.Warn("execenv: codex-home ensure sandbox config failed", {{"error", err}});
  }
  if (Error err = ensureCodexMultiAgentConfig(config, opts.CodexVersion, logger)) {
    logger.Warn("execenv: codex-home ensure multi-agent config failed", {{"error", err}});
  }
  if (Error err = ensureCodexMemoryConfig(config, logger)) {
    logger.Warn("execenv: codex-home ensure memory config failed", {{"error", err}});
  }
  if (opts.GatewayProvider) {
    if (Error err = ensureCodexGatewayProviderConfig(config, opts.GatewayProvider->BaseURL, opts.CodexVersion, logger)) {
      // Unlike the blocks above, this one is required: without it the config would not name the
      // gateway the task was given.
      return Wrap(err, "ensure codex gateway provider config");
    }
  }
  return {};
}

// ---- Task home ----

Result<CodexSandboxHome> prepareCodexSandboxHome(const std::string& root, std::string_view goos,
                                                 std::string_view codexVersion, const Logger& logger) {
  // An empty result is not an error; it means no separate home is needed. That holds without a
  // root, off Linux, and under a policy other than workspace-write.
  if (root.empty()) return CodexSandboxHome{};
  const std::string os = goos.empty() ? codexHostGOOS() : std::string(goos);
  if (os != "linux") return CodexSandboxHome{};
  if (codexSandboxPolicyFor(os, codexVersion).Mode != "workspace-write") return CodexSandboxHome{};
  const std::string home = JoinPath(root, "home");
  if (Error err = prepareTaskHome(home, logger)) return Fail(err);
  // The same path appears twice: as the home, and as the single entry of the list beside it.
  return CodexSandboxHome{home, {home}};
}

// Only failing to create the directory is an error. A missing profile, credential or .config entry
// leaves the home usable, so those are logged or skipped.
Error prepareTaskHome(const std::string& taskHome, const Logger& logger) {
  if (Error err = MkdirAll(taskHome, 0700)) return Wrap(err, "create task home");
  if (auto exe = selfExecutableDir(); !exe.empty()) {
    if (Error err = writeTaskHomeProfile(taskHome, exe)) {
      logger.Warn("execenv: task home: write shell profile failed", {{"error", err}});
    }
  }
  const std::string user = userHomeDir();
  if (user.empty()) {
    logger.Warn("execenv: task home: no user home to seed credentials from",
                {{"error", NewError("$HOME is not defined")}});
    return {};
  }
  struct stat st {};
  // These are links to the user's real entries, .ssh as a whole directory, so a change made
  // through them reaches the user's files. Absent entries are skipped.
  for (const char* name : {".gitconfig", ".npmrc", ".netrc", ".git-credentials", ".ssh"}) {
    const std::string src = JoinPath(user, name);
    if (lstatErr(src, &st) != 0) continue;
    if (Error err = ensureSymlink(src, JoinPath(taskHome, name))) {
      logger.Warn("execenv: task home: seed symlink failed", {{"entry", name}, {"error", err}});
    }
  }
  // A real directory rather than a link to the user's .config: only gh and git are linked inside
  // it, and other programs' settings stay out of the task's home.
  const std::string config = JoinPath(taskHome, ".config");
  if (Error err = MkdirAll(config, 0700)) {
    logger.Warn("execenv: task home: create .config failed", {{"error", err}});
    return {};
  }
  for (const char* name : {"gh", "git"}) {
    const std::string src = JoinPath(user, ".config", name);
    if (lstatErr(src, &st) != 0) continue;
    if (Error err = ensureSymlink(src, JoinPath(config, name))) {
      logger.Warn("execenv: task home: seed .config symlink failed", {{"entry", name}, {"error", err}});
    }
  }
  return {};
}

// For /opt/tavix/bin the line reads PATH='/opt/tavix/bin':"$PATH". The directory is quoted
// literally, while $PATH stays in double quotes so that the shell expands it at login.
Error writeTaskHomeProfile(const std::string& taskHome, const std::string& exeDir) {
  // A login shell's system profile sets PATH afresh; the agent's commands still have to
  // find this program, so its directory goes back to the head.
  const std::string content =
      "# Written by the tavix daemon for this task: the daemon's directory first on PATH,\n"
      "# also in login shells whose system profile resets PATH.\n"
      "PATH=" + shellSingleQuote(exeDir) + ":\"$PATH\"\nexport PATH\n";
  const std::string path = JoinPath(taskHome, ".profile");
  auto old = ReadRegularFile(path);
  // An identical profile is left untouched. A missing or unreadable one falls through to the
  // write, as does one with other content.
  if (old && *old == content) return {};
  return WriteFileAtomic(path, content, 0644);
}

}  // namespace tavix::execenv
