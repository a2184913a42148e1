// Skill repositories: shallow clones in a per-workspace cache and the copies of their
// skills in a task's work directory.
#include "daemon/execenv/skill_repos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "agent/kinds.h"
#include "base/context.h"
#include "base/env.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "daemon/execenv/provider_steps.h"
#include "daemon/execenv/skills_dir.h"
#include "skillbundle/local_skill_dir.h"

namespace tavix::execenv {

namespace {

// Relative to the work directory. Maps each copied skill's name to its source, which tells a later
// run which directories it may replace.
constexpr std::string_view kManifestPath = ".tavix/skill-repos.json";
// In bytes; applies only to git output quoted in an error.
constexpr std::size_t kGitOutputLimit = 500;
// A waiter gives up on a cache directory after the longest time a holder may take
// (two git calls).
constexpr Duration kCacheLockWait = 2 * kSkillRepoGitTimeout + std::chrono::minutes(1);

// Git could take a leading dash for an option. Empty text passes, because an empty ref is allowed;
// callers check for an empty URL themselves.
bool badRepoText(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos || HasPrefix(s, "-");
}

// For example URL@v2, or the bare URL without a ref. It is recorded as the skill's origin.
std::string repoSource(const skillRepoSpec& spec) {
  return spec.Ref.empty() ? spec.URL : spec.URL + "@" + spec.Ref;
}

// Blank names vanish, so a list holding only blanks gives an empty set.
std::set<std::string> trimmedSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    if (std::string t = TrimSpace(n); !t.empty()) out.insert(std::move(t));
  }
  return out;
}

// A missing path is no error, and a link is removed without touching what it points to.
Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return PathErr("remove", path, ec.value());
  return {};
}

std::optional<std::vector<std::string>> sortedEntries(const std::string& dir, int* err) {
  auto names = skillbundle::SortedDirEntries(dir);
  if (!names) *err = errno;  // the failed opendir's
  return names;
}

// The destination is created new (never over an existing file) with mode 0644.
Error copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Wrapf(ErrnoErr(errno), "open {}", src);
  // O_EXCL is why copySkillTree clears a skill's old directory before copying into it.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved because close may change errno.
    const int e = errno;
    ::close(in);
    return Wrapf(ErrnoErr(e), "create {}", dst);
  }
  Error err;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoErr(errno);
      break;
    }
    // write may take only part of the buffer; the rest is sent before the next read. A failure
    // leaves this loop and then the outer one.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = ErrnoErr(errno);
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  // Some write errors only show up at close, so its result counts unless an earlier error is
  // already held.
  if (::close(out) != 0 && !err) err = ErrnoErr(errno);
  if (err) return Wrapf(err, "copy {} \u2192 {}", src, dst);
  return {};
}

// Directories and regular files only: links and special files stay behind.
Error copyDirTree(const std::string& src, const std::string& dst) {
  if (Error err = MkdirAll(dst, 0755)) return err;
  int code = 0;
  std::optional<std::vector<std::string>> names = sortedEntries(src, &code);
  if (!names) return PathErr("open", src, code);
  for (const std::string& name : *names) {
    const std::string from = JoinPath(src, name);
    const std::string to = JoinPath(dst, name);
    struct stat st {};
    // lstat sees a link as a link, so the copy cannot be led out of the source tree or into a
    // cycle.
    if (::lstat(from.c_str(), &st) != 0) return PathErr("lstat", from, errno);
    if (S_ISDIR(st.st_mode)) {
      if (Error err = copyDirTree(from, to)) return err;
    } else if (S_ISREG(st.st_mode)) {
      if (Error err = copyFile(from, to)) return err;
    }
  }
  return {};
}

// A manifest name names one entry directly inside the target, nothing else.
bool safeSkillName(const std::string& targetDir, const std::string& name) {
  // The explicit length 3 keeps the NUL byte in the searched set; without it the view would end
  // after the backslash.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return false;
  }
  // Confirms the result on the joined path: its parent must be the target and its last part the
  // unchanged name.
  const std::string joined = JoinPath(targetDir, name);
  return PathDir(joined) == CleanPath(targetDir) && PathBase(joined) == name;
}

// Runs fn while holding the cache directory's lock (a file beside it), so that a
// fetch and a copy of the same repository never overlap, in this process or another.
Error withCacheLock(const std::string& cacheDir, const std::function<Error()>& fn) {
  // The lock file lies in the parent, which may not exist yet. It cannot lie in the cache
  // directory itself, because a fresh clone deletes and replaces that.
  if (Error err = MkdirAll(PathDir(cacheDir), 0755)) return err;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCacheLockWait);
  Result<FileLock> lock = FileLock::Acquire(cacheDir + ".lock", ctx);
  // The time limit covers only the wait for the lock, not the work done under it.
  cancel();
  if (!lock) return lock.error();
  return fn();
}

}  // namespace

Result<std::vector<skillRepoSpec>> ParseSkillRepos(const std::string& runtimeConfig) {
  std::vector<skillRepoSpec> out;
  if (TrimSpace(runtimeConfig).empty()) return out;
  Result<Json> doc = ParseJSON(runtimeConfig);
  // Text that is not JSON, or has no skill_repos array, means no repositories. Only a bad entry
  // inside the array is an error.
  if (!doc || !doc->is_object()) return out;
  auto repos = doc->find("skill_repos");
  if (repos == doc->end() || !repos->is_array()) return out;
  for (std::size_t i = 0; i < repos->size(); ++i) {
    const Json& entry = (*repos)[i];
    // Gives an empty string for a missing or non-text value. So a numeric url is rejected below,
    // while a numeric ref counts as no ref.
    auto text = [&](const char* key) {
      if (!entry.is_object()) return std::string();
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
    };
    skillRepoSpec spec{text("url"), text("ref")};
    if (spec.URL.empty() || badRepoText(spec.URL)) return Fail(Errorf("skill_repos[{}].url is invalid", i));
    if (badRepoText(spec.Ref)) return Fail(Errorf("skill_repos[{}].ref is invalid", i));
    // Equal url and ref pairs are kept once, at their first position; the same url with another
    // ref is a separate entry.
    if (std::find(out.begin(), out.end(), spec) == out.end()) out.push_back(std::move(spec));
  }
  return out;
}

std::string skillRepoTargetDir(const std::string& workDir, std::string_view provider) {
  if (agent::kindIs(provider, &agent::agentKind::repoSkillsInAgentsFolder)) {
    return JoinPath(workDir, ".agents", "skills");
  }
  return skillsDirPath(workDir, provider);
}

std::string skillRepoCacheDir(const std::string& workspacesRoot, const std::string& workspaceID,
                              const std::string& url, const std::string& ref) {
  std::string keyed = url;
  // The NUL separates the two parts, so url "ab" with ref "c" and url "a" with ref "bc" get
  // different keys.
  keyed.push_back('\0');
  keyed += ref;
  // 32 hex digits keep 128 bits of the hash. The id is trimmed just as validWorkspaceCacheKey
  // trims it, so the checked text is the text used.
  return JoinPath(workspacesRoot, TrimSpace(workspaceID), ".skill-repos", Sha256Hex(keyed).substr(0, 32));
}

bool validWorkspaceCacheKey(std::string_view workspaceID) {
  const std::string id = TrimSpace(workspaceID);
  // The id becomes one path component under the workspaces root; a separator or ".." would lead
  // elsewhere.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) return false;
  return PathBase(id) == id;
}

Result<std::string> runGitOutput(const std::string& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.dir = dir;
  std::vector<std::string> env = Environ();
  // Makes git fail instead of waiting for credentials on a terminal.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  spec.env = DedupEnv(env);
  spec.ownProcessGroup = true;  // a hung clone is killed with its helpers
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSkillRepoGitTimeout);
  Result<ProcessResult> res = RunProcess(ctx, spec);
  cancel();
  Error cause;
  std::string output;
  if (!res) {
    cause = res.error();
    // A run that was cut short, by the timeout for example, may still have printed something
    // useful for the error text.
    if (auto* pe = As<ProcessError>(res.error())) output = pe->Partial().out + pe->Partial().err;
  } else {
    output = res->out + res->err;
    // Git ran to its end but failed: the exit code or signal becomes the cause.
    if (!res->Success()) {
      ExitStatus st;
      st.exitCode = res->exitCode;
      st.termSignal = res->termSignal;
      cause = NewError(st.String());
    }
  }
  output = TrimSpace(output);
  // Success returns the whole output; the limit below is for errors.
  if (!cause) return output;
  if (output.size() > kGitOutputLimit) output = output.substr(0, kGitOutputLimit) + "\u2026";
  return Fail(WithCause(fmt::format("git {}: {}: {}", JoinStrings(args, " "), cause.Message(), output), cause));
}

Error syncSkillRepo(const std::string& cacheDir, const std::string& url, const std::string& ref, const Logger&) {
  const std::string gitDir = JoinPath(cacheDir, ".git");
  // An empty file whose modification time is the time of the last successful fetch.
  const std::string stamp = JoinPath(cacheDir, ".last-fetch");
  struct stat st {};
  const bool haveGit = ::stat(gitDir.c_str(), &st) == 0;
  if (haveGit && ::stat(stamp.c_str(), &st) == 0) {
    const auto fetched = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Fetched recently enough: the checkout is used as it stands, without running git.
    if (std::chrono::system_clock::now() - fetched < kSkillRepoFetchInterval) return {};
  }
  if (!haveGit) {
    const std::string parent = PathDir(cacheDir);
    if (Error err = MkdirAll(parent, 0755)) return err;
    // The clone goes into a temporary sibling and is renamed when complete, so an interrupted
    // clone is never taken for a cache. Sharing the parent keeps the rename within one directory.
    std::string tmpl = JoinPath(parent, ".clone-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return PathErr("mkdtemp", tmpl, errno);
    const std::string tmp = tmpl;
    // After a successful rename the temporary path is gone and this does nothing; on any earlier
    // return it removes the partial clone.
    ScopeExit cleanup([&tmp] { (void)removeAll(tmp); });
    std::vector<std::string> args = {"clone", "--depth", "1"};
    // git clone --branch takes a branch or tag name, not a commit hash.
    if (!ref.empty()) args.insert(args.end(), {"--branch", ref});
    // The "--" ends the options, so the url and path are read as plain arguments.
    args.insert(args.end(), {"--", url, tmp});
    if (Result<std::string> out = runGitOutput(parent, args); !out) return out.error();
    // rename cannot replace a directory that has entries, so leftovers without a .git are cleared
    // first.
    if (Error err = removeAll(cacheDir)) return err;
    if (::rename(tmp.c_str(), cacheDir.c_str()) != 0) return PathErr("rename", tmp, errno);
    return WriteFileAtomic(stamp, "", 0644);
  }
  std::vector<std::string> fetch = {"fetch", "--depth", "1", "origin"};
  if (!ref.empty()) fetch.push_back(ref);
  if (Result<std::string> out = runGitOutput(cacheDir, fetch); !out) return out.error();
  // Without a ref the checked-out branch is moved to the fetched commit; with one, HEAD is
  // detached there. Both discard changes to tracked files but leave the untracked stamp alone.
  const std::vector<std::string> update = ref.empty() ? std::vector<std::string>{"reset", "--hard", "FETCH_HEAD"}
                                                      : std::vector<std::string>{"checkout", "--force", "FETCH_HEAD"};
  if (Result<std::string> out = runGitOutput(cacheDir, update); !out) return out.error();
  // Reached only when both git steps worked. After a failure the old stamp stays, so the next call
  // fetches again.
  return WriteFileAtomic(stamp, "", 0644);
}

// Walks the checkout depth first. A directory with a SKILL.md is one skill, copied whole under its
// own name and not searched for skills inside it. The names copied so far are returned even when
// an error ends the walk.
copiedSkills copySkillTree(const std::string& checkoutDir, const std::string& targetDir,
                           const std::set<std::string>& owned, const std::set<std::string>& reserved,
                           const std::set<std::string>& allow, const Logger& logger) {
  copiedSkills out;
  std::function<Error(const std::string&, bool)> visit = [&](const std::string& dir, bool top) -> Error {
    // The checkout root is never a skill itself: its name is only the cache key.
    if (!top) {
      const std::string name = PathBase(dir);
      const std::string doc = JoinPath(dir, "SKILL.md");
      struct stat st {};
      const int rc = ::stat(doc.c_str(), &st);
      const int statErr = errno;
      if (rc == 0) {
        // An empty allow set means no filter. This test comes first, so skills nobody asked for
        // cause no warnings.
        if (!allow.empty() && !allow.count(name)) return {};
        if (reserved.count(name)) {
          logger.Warn("execenv: skill repo entry yields to platform skill", {{"skill", name}});
          return {};
        }
        const std::string dest = JoinPath(targetDir, name);
        // Only a name from an earlier run may be replaced; any other existing entry, such as the
        // user's own skill, wins.
        if (!owned.count(name) && PathExists(dest)) {
          logger.Warn("execenv: skill repo entry yields to existing skill", {{"skill", name}});
          return {};
        }
        Error err = MkdirAll(targetDir, 0755);
        if (!err) err = removeAll(dest);
        if (!err) err = copyDirTree(dir, dest);
        if (err) return Wrapf(err, "copy skill {}", name);
        // Added after the whole tree is copied, as the caller writes these names into the
        // manifest.
        out.names.push_back(name);
        return {};
      }
      // A missing SKILL.md just means looking further down. Any other failure ends the walk, so
      // that an unreadable skill is not silently passed over.
      if (statErr != ENOENT && statErr != ENOTDIR) return PathErr("stat", doc, statErr);
    }
    int code = 0;
    // Sorted names give the same walk order on every run.
    std::optional<std::vector<std::string>> names = sortedEntries(dir, &code);
    if (!names) return PathErr("open", dir, code);
    for (const std::string& name : *names) {
      const std::string path = JoinPath(dir, name);
      struct stat st {};
      // Hidden directories such as .git are skipped, and linked directories are not entered.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || HasPrefix(name, ".")) continue;
      if (Error err = visit(path, false)) return err;
    }
    return {};
  };
  out.err = visit(checkoutDir, true);
  return out;
}

std::map<std::string, std::string> readSkillRepoManifest(const std::string& workDir) {
  std::map<std::string, std::string> out;
  Result<std::string> text = ReadRegularFile(JoinPath(workDir, kManifestPath));
  // A missing or malformed manifest reads as empty. Skills from an earlier run then count as
  // foreign, and new copies yield to them.
  if (!text) return out;
  Result<Json> doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return out;
  auto skills = doc->find("skills");
  if (skills == doc->end() || !skills->is_object()) return out;
  for (auto it = skills->begin(); it != skills->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Error writeSkillRepoManifest(const std::string& workDir, const std::map<std::string, std::string>& skills) {
  const std::string path = JoinPath(workDir, kManifestPath);
  if (Error err = MkdirAll(PathDir(path), 0755)) return err;
  Json doc = Json::object();
  // Present even without skills, so an empty result is saved as {"skills":{}}.
  doc["skills"] = Json::object();
  for (const auto& [name, source] : skills) doc["skills"][name] = source;
  return WriteFileAtomic(path, MarshalGo(doc), 0644);
}

Error materializeSkillRepos(const std::string& workDir, std::string_view provider, const std::string& workspacesRoot,
                            const std::string& workspaceID, const std::string& runtimeConfig,
                            const std::vector<std::string>& reservedNames, const Logger& logger) {
  Result<std::vector<skillRepoSpec>> repos = ParseSkillRepos(runtimeConfig);
  if (!repos) return repos.error();
  if (repos->empty() || workspacesRoot.empty()) return {};
  // Checked before the id is used to build any cache path.
  if (!validWorkspaceCacheKey(workspaceID)) {
    return NewError("execenv: workspace id is required to materialize skill repos");
  }
  const std::string target = skillRepoTargetDir(workDir, provider);
  std::set<std::string> owned;
  for (const auto& [name, source] : readSkillRepoManifest(workDir)) {
    // The manifest lies in the work directory, which the agent may write: a name
    // that is not one entry of the target is never removed or replaced.
    if (!safeSkillName(target, name)) {
      logger.Warn("execenv: skill repo manifest entry ignored", {{"skill", name}});
      continue;
    }
    owned.insert(name);
    // Every earlier copy goes before anything new arrives, so skills that have since left their
    // repository do not linger.
    if (Error err = removeAll(JoinPath(target, name))) return Wrapf(err, "clear previous skill {}", name);
  }
  const std::set<std::string> reserved = trimmedSet(reservedNames);
  std::map<std::string, std::string> recorded;
  for (const skillRepoSpec& spec : *repos) {
    const std::string cacheDir = skillRepoCacheDir(workspacesRoot, workspaceID, spec.URL, spec.Ref);
    copiedSkills copied;
    // One lock spans both the sync and the copy; otherwise another task could change the checkout
    // halfway through the copy.
    Error err = withCacheLock(cacheDir, [&]() -> Error {
      if (Error e = syncSkillRepo(cacheDir, spec.URL, spec.Ref, logger)) return e;
      copied = copySkillTree(cacheDir, target, owned, reserved, {}, logger);
      return copied.err;
    });
    // Done before the error check, so that skills copied ahead of a failure are recorded too.
    for (const std::string& name : copied.names) recorded[name] = repoSource(spec);
    if (err) {
      // What was copied stays recorded, so the next run replaces it.
      if (Error werr = writeSkillRepoManifest(workDir, recorded)) {
        // Only logged, so the caller gets the sync or copy error that came first. Repositories
        // after the failed one are not tried.
        logger.Warn("execenv: write skill repo manifest failed", {{"error", werr}});
      }
      return err;
    }
  }
  // Written even when nothing was copied, so the names cleared above do not stay listed.
  if (Error err = writeSkillRepoManifest(workDir, recorded)) return err;
  if (!recorded.empty()) {
    logger.Info("execenv: materialized skill repositories",
                {{"provider", std::string(provider)}, {"skills", static_cast<int64_t>(recorded.size())},
                 {"target", target}});
  }
  return {};
}

Error MaterializeNamedSkillRepo(const std::string& workDir, std::string_view provider,
                                const std::string& workspacesRoot, const std::string& workspaceID,
                                const Logger& logger, const std::string& rawURL, const std::string& rawRef,
                                const std::vector<std::string>& allowed, const std::vector<std::string>& reservedNames) {
  const skillRepoSpec spec{TrimSpace(rawURL), TrimSpace(rawRef)};
  const std::set<std::string> allow = trimmedSet(allowed);
  // Unusable input is skipped without an error here. The test for an empty allow set matters most:
  // copySkillTree would read it as no filter and copy every skill.
  if (spec.URL.empty() || HasPrefix(spec.URL, "-") || HasPrefix(spec.Ref, "-") || workspacesRoot.empty() ||
      !validWorkspaceCacheKey(workspaceID) || allow.empty()) {
    return {};
  }
  const std::string target = skillRepoTargetDir(workDir, provider);
  const std::string cacheDir = skillRepoCacheDir(workspacesRoot, workspaceID, spec.URL, spec.Ref);
  copiedSkills copied;
  Error err = withCacheLock(cacheDir, [&]() -> Error {
    if (Error e = syncSkillRepo(cacheDir, spec.URL, spec.Ref, logger)) return e;
    // The owned set is empty, so anything already in the target stays, including skills that
    // materializeSkillRepos put there.
    copied = copySkillTree(cacheDir, target, {}, trimmedSet(reservedNames), allow, logger);
    return copied.err;
  });
  // New names are merged into the existing entries, not written in their place. A later
  // materializeSkillRepos that reaches its clearing step therefore removes these copies as well.
  std::map<std::string, std::string> manifest = readSkillRepoManifest(workDir);
  for (const std::string& name : copied.names) manifest[name] = repoSource(spec);
  // A failure with nothing copied leaves the manifest file untouched.
  if (!copied.names.empty() || !err) {
    // A sync or copy error takes precedence; a manifest error is returned only when there is no
    // other.
    if (Error werr = writeSkillRepoManifest(workDir, manifest); werr && !err) return werr;
  }
  return err;
}

}  // namespace tavix::execenv
