// The code wiki's checkout in a task environment.
#include "daemon/codewiki/checkout.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json_raw.h"
#include "base/strings.h"
#include "daemon/repocache/git.h"

namespace tavix::codewiki {
namespace {

namespace stdfs = std::filesystem;

// Turns the "code_wiki" section of a runtime configuration into a ready git checkout.
// PrepareCodeWikiProject runs the steps in a fixed order: parse the section, choose the directory,
// clone or verify, write wiki.config.json, then exclude it. The clone needs a missing or empty
// directory, so the file can only be written after it. Nothing is kept in memory between calls: a
// later call reads the state from disk and leaves alone what already fits. ResolveCodeWikiSync
// shares parseCodeWiki and codeWikiCheckoutDir, so both work on the same directory.
constexpr std::string_view kExcludeHeader = "# Tavix Code Wiki: platform-managed, never committed\n";
// The leading slash ties the pattern to the top of the checkout, so a wiki.config.json in a
// subdirectory stays visible to git.
constexpr std::string_view kExcludeEntry = "/wiki.config.json";

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// A missing key and a value of another type, such as 12, both give "", so parseCodeWiki has one
// kind of absence to check.
std::string stringMember(const OrderedJson& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_string()) return {};
  return TrimSpace(it->get<std::string>());
}

// git in the checkout (or in no directory for the clone), with its own time limit.
Result<std::string> git(const gitOptions& opts, const std::string& dir, std::vector<std::string> args,
                        Duration timeout) {
  std::vector<std::string> full;
  if (!dir.empty()) full = {"-C", dir};
  full.insert(full.end(), args.begin(), args.end());
  repocache::GitRunner runner(Environ(), opts.program, timeout);
  repocache::GitRun run = runner.Combined(full);
  if (run.err) return Fail(repocache::GitFailure("git " + JoinStrings(args, " "), run.output, run.err));
  return TrimSpace(run.output);
}

// With a .git entry present only the origin is compared: an existing checkout is neither fetched
// nor switched to RepoRef. Without one, the repository is cloned first and then passes the same
// comparison.
Error ensureWikiCheckout(const gitOptions& opts, const std::string& dir, const codeWikiSpec& spec,
                         const Logger& logger) {
  std::error_code ec;
  const stdfs::file_status gitStatus = stdfs::symlink_status(JoinPath(dir, ".git"), ec);
  // A .git that is not there is the normal first run, so that one code is let through to the
  // clone.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Wrapf(PathErr("lstat", JoinPath(dir, ".git"), ec.value()), "inspect code wiki checkout {}", dir);
  }
  if (!stdfs::exists(gitStatus)) {
    const stdfs::file_status st = stdfs::status(dir, ec);
    if (stdfs::exists(st)) {
      if (!stdfs::is_directory(st)) return Errorf("code wiki workspace {} exists and is not a directory", dir);
      stdfs::directory_iterator it(dir, ec);
      if (ec) return Wrapf(PathErr("open", dir, ec.value()), "inspect code wiki workspace {}", dir);
      // git clone accepts an existing directory only when it is empty; a first iterator equal to
      // the end iterator means no entries.
      if (it != stdfs::directory_iterator()) return Errorf("code wiki workspace {} exists but is not a git repository", dir);
    }
    std::vector<std::string> clone = {"clone"};
    // Without a ref the option is left out and git checks out the remote's default branch. The
    // "--" below ends the options, so a URL that begins with a dash is not read as one.
    if (!spec.RepoRef.empty()) clone.insert(clone.end(), {"--branch", spec.RepoRef});
    clone.insert(clone.end(), {"--", spec.RepoURL, dir});
    if (Result<std::string> out = git(opts, "", clone, opts.cloneTimeout); !out) {
      // A clone ended at its time limit can leave a partial directory, which the next call would
      // refuse as not empty or take for a finished checkout. A failed removal is ignored, so the
      // caller gets the clone's error.
      stdfs::remove_all(dir, ec);
      return Wrap(out.error(), "clone code wiki repository");
    }
    logger.Info("execenv: cloned code wiki repository", {{"dir", dir}});
  }
  Result<std::string> origin = git(opts, dir, {"remote", "get-url", "origin"}, opts.callTimeout);
  if (!origin) return Wrapf(origin.error(), "code wiki workspace {} has no origin remote", dir);
  // Compared as text: the same repository written once with and once without ".git" counts as a
  // different origin.
  if (*origin != spec.RepoURL) {
    return Errorf("code wiki workspace {} points at {}, expected {}", dir, *origin, spec.RepoURL);
  }
  return {};
}

Error writeWikiConfig(const std::string& dir, const codeWikiSpec& spec) {
  // From the configuration's own bytes, so numbers keep the form the platform gave them.
  const std::string rendered =
      (spec.ConfigText.empty() ? MarshalGo(spec.Config, MarshalOptions{"  "}) : IndentJSONText(spec.ConfigText, "  ")) +
      "\n";
  const std::string path = JoinPath(dir, "wiki.config.json");
  // Equal values leave the file untouched even when its layout differs. A missing, unreadable or
  // unparsable file falls through to the write.
  if (Result<std::string> existing = ReadRegularFile(path); existing && sameJSON(*existing, rendered)) return {};
  if (Error err = WriteFileAtomic(path, rendered, 0644)) return Wrap(err, "write wiki.config.json");
  return {};
}

Error keepWikiConfigUntracked(const gitOptions& opts, const std::string& dir) {
  // ls-files fails with --error-unmatch when the path is not in the index, so success means git
  // tracks the file, and an exclude rule has no effect on tracked files.
  if (git(opts, dir, {"ls-files", "--error-unmatch", "--", "wiki.config.json"}, opts.callTimeout)) return {};
  const std::string exclude = JoinPath(dir, ".git", "info", "exclude");
  std::string content;
  if (Result<std::string> old = ReadRegularFile(exclude)) {
    // Only a missing file counts as empty. Going on after another read error would replace the
    // rules already there.
    content = *old;
  } else if (!Is(old.error(), ErrNotExist)) {
    return Wrap(old.error(), "read git exclude");
  }
  if (Contains(content, kExcludeEntry)) return {};
  if (Error err = MkdirAll(PathDir(exclude), 0755)) return Wrap(err, "prepare git exclude");
  // Without this a last rule such as "*.tmp" with no newline would run into the header and stop
  // matching.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += kExcludeHeader;
  content += std::string(kExcludeEntry) + "\n";
  if (Error err = WriteFileAtomic(exclude, content, 0644)) return Wrap(err, "write git exclude");
  return {};
}

}  // namespace

Result<std::optional<codeWikiSpec>> parseCodeWiki(const std::string& runtimeConfig) {
  if (TrimSpace(runtimeConfig).empty()) return std::optional<codeWikiSpec>();
  // The last argument makes a syntax error give a discarded value instead of an exception.
  OrderedJson root = OrderedJson::parse(runtimeConfig, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::optional<codeWikiSpec>();
  auto it = root.find("code_wiki");
  if (it == root.end() || it->is_null()) return std::optional<codeWikiSpec>();
  // A section of another shape does not decode: the agent simply has no wiki.
  if (!it->is_object()) return std::optional<codeWikiSpec>();
  const OrderedJson& section = *it;
  codeWikiSpec spec;
  spec.ProjectID = stringMember(section, "project_id");
  spec.RepoURL = stringMember(section, "repo_url");
  spec.RepoRef = stringMember(section, "repo_ref");
  spec.DirName = stringMember(section, "dir_name");
  spec.LocalDir = stringMember(section, "local_dir");
  constexpr std::string_view kBlanks = " \t\n";
  if (spec.RepoURL.empty() || hasAny(spec.RepoURL, kBlanks)) {
    return Fail(NewError("runtime_config.code_wiki.repo_url is invalid"));
  }
  if (hasAny(spec.RepoRef, kBlanks)) return Fail(NewError("runtime_config.code_wiki.repo_ref is invalid"));
  // Required even when local_dir is set. It must be a single path element, since it is joined to
  // workDir. The explicit length keeps the characters after the embedded NUL in the set; the bare
  // literal would end at it.
  if (spec.DirName.empty() || spec.DirName == "." || spec.DirName == ".." ||
      hasAny(spec.DirName, std::string_view("/\\\0\n\r\t ", 8))) {
    return Fail(NewError("runtime_config.code_wiki.dir_name is invalid"));
  }
  if (!spec.LocalDir.empty() && spec.LocalDir.front() != '/' && spec.LocalDir.front() != '~') {
    return Fail(NewError("runtime_config.code_wiki.local_dir must be absolute or start with ~"));
  }
  auto config = section.find("config");
  if (config == section.end()) return Fail(NewError("runtime_config.code_wiki.config is invalid"));
  // Kept as written, in the order its author gave the keys.
  spec.Config = *config;
  // Narrows the text twice, to the section and then to its "config". If either lookup finds
  // nothing, ConfigText stays empty and writeWikiConfig renders Config instead.
  if (std::optional<std::string_view> wiki = JSONMemberText(runtimeConfig, "code_wiki")) {
    if (std::optional<std::string_view> text = JSONMemberText(*wiki, "config")) spec.ConfigText = std::string(*text);
  }
  return std::optional<codeWikiSpec>(std::move(spec));
}

std::string expandHomePath(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  if (path == "~") return home;
  if (HasPrefix(path, "~/")) return JoinPath(home, path.substr(2));
  return path;
}

std::string codeWikiCheckoutDir(const std::string& workDir, const codeWikiSpec& spec) {
  if (!spec.LocalDir.empty()) return expandHomePath(spec.LocalDir);
  return JoinPath(workDir, spec.DirName);
}

// A failure after the clone leaves the checkout in place; the next call finds its .git and tries
// the remaining steps again.
Result<std::string> PrepareCodeWikiProject(const std::string& workDir, const std::string& runtimeConfig,
                                           const Logger& logger, const gitOptions& gitOpts) {
  Result<std::optional<codeWikiSpec>> parsed = parseCodeWiki(runtimeConfig);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed) return std::string();
  const codeWikiSpec& spec = **parsed;
  const std::string dir = codeWikiCheckoutDir(workDir, spec);
  if (Error err = ensureWikiCheckout(gitOpts, dir, spec, logger)) return Fail(err);
  if (Error err = writeWikiConfig(dir, spec)) return Fail(err);
  if (Error err = keepWikiConfigUntracked(gitOpts, dir)) return Fail(err);
  logger.Info("execenv: code wiki project ready", {{"dir", dir}, {"branch", spec.RepoRef}});
  return dir;
}

// A text that does not parse equals nothing, not even itself, so writeWikiConfig replaces a
// damaged file.
bool sameJSON(const std::string& a, const std::string& b) {
  Result<Json> x = ParseJSON(a);
  Result<Json> y = ParseJSON(b);
  return x && y && *x == *y;
}

}  // namespace tavix::codewiki
