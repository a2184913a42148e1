/*
 * Checks and reads what users pass to the issue commands: enumerated values, and long text given
 * inline, on standard input or from a file. Text goes through resolveTextFlag, which allows one
 * source at a time and, for a file, first makes sure that it lies inside the working directory
 * unless the caller permits otherwise. Relative paths are taken from the environment's working
 * directory when one is set, so the containment check and the read agree on the file.
 */
#include "cli/issue_input.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <istream>
#include <iterator>
#include <optional>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "util/escapes.h"

namespace tavix::cli {
namespace {

// The path with every symbolic link resolved, or nothing when some element is
// missing or unreadable.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Repeated slashes yield no empty elements. The views point into the argument, so it must outlive
// the result.
std::vector<std::string_view> pathElements(std::string_view clean) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i) out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The relative path from one clean absolute path to another.
std::string relativePath(const std::string& base, const std::string& target) {
  auto from = pathElements(base);
  auto to = pathElements(target);
  // Steps up once for each base element past the shared start, then down into the target. From
  // /w/run to /w/tmp/x the shared part is "w", which gives "../tmp/x".
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::vector<std::string_view> parts(from.size() - common, "..");
  parts.insert(parts.end(), to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
  if (parts.empty()) return ".";
  return JoinStrings(parts, "/");
}

// Empty means the directory could not be determined, which fileWithinWorkingDir turns into an
// error.
std::string currentDir(const std::string& workDir) {
  if (!workDir.empty()) return workDir;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Removes a single newline, the one editors and echo append; "a\n\n" keeps its first.
std::string dropOneTrailingNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

const std::vector<std::string>& validIssueStatuses() {
  static const std::vector<std::string> v = {"backlog", "todo",    "in_progress", "in_review",
                                             "done",    "blocked", "cancelled"};
  return v;
}

const std::vector<std::string>& validIssuePriorities() {
  static const std::vector<std::string> v = {"urgent", "high", "medium", "low", "none"};
  return v;
}

const std::vector<std::string>& validIssueSortColumns() {
  static const std::vector<std::string> v = {"position",   "title",    "created_at",
                                             "start_date", "due_date", "priority"};
  return v;
}

const std::vector<std::string>& directionalIssueSortColumns() {
  // Derived from the full column list, so a column added there becomes directional too unless it
  // is excluded here.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const auto& c : validIssueSortColumns()) {
      if (c != "position") out.push_back(c);
    }
    return out;
  }();
  return v;
}

Error validateIssueEnum(std::string_view field, std::string_view value,
                        const std::vector<std::string>& allowed) {
  // The match is exact and case-sensitive: "Done" is refused as a status, and the error lists the
  // allowed values.
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  return Errorf("invalid {} {}; valid values: {}", field, Quote(value), JoinStrings(allowed, ", "));
}

Error validateIssueStatus(std::string_view value) {
  return validateIssueEnum("status", value, validIssueStatuses());
}

Error validateIssuePriority(std::string_view value) {
  return validateIssueEnum("priority", value, validIssuePriorities());
}

Result<bool> fileWithinWorkingDir(const std::string& workDir, std::string_view path) {
  std::string cwd = currentDir(workDir);
  if (cwd.empty()) return Fail(NewError("getwd: cannot determine the working directory"));
  // Both sides have to be resolved the same way. If only the file were, a working directory
  // reached through a symbolic link would make its own files look outside.
  std::string base = realPath(cwd).value_or(CleanPath(cwd));
  std::string full = HasPrefix(path, "/") ? CleanPath(path) : JoinPath(cwd, path);
  std::string resolved;
  if (auto r = realPath(full)) {
    resolved = *r;
  } else if (auto dir = realPath(PathDir(full))) {
    resolved = JoinPath(*dir, PathBase(full));
  } else {
    resolved = CleanPath(full);
  }
  std::string rel = relativePath(base, resolved);
  // The slash in the prefix matters: a file named "..notes" inside the directory is accepted,
  // while "../notes" is not.
  return !(rel == ".." || HasPrefix(rel, "../"));
}

std::string pathInWorkDir(const CommandEnv& env, std::string_view path) {
  // Without a configured directory the path stays relative, and the process's own current
  // directory applies.
  if (HasPrefix(path, "/") || env.workDir.empty()) return std::string(path);
  return JoinPath(env.workDir, path);
}

Result<std::string> readLocalFile(const CommandEnv& env, std::string_view path) {
  auto data = ReadFile(pathInWorkDir(env, path));
  if (data) return data;
  // Name the file as the user typed it, not as it was joined to the directory.
  if (auto* pe = As<PathError>(data.error())) {
    return Fail(MakeError<PathError>(pe->Op(), std::string(path), pe->Unwrap()));
  }
  return data;
}

Error ensureFileFlagWithinWorkdir(const CommandEnv& env, std::string_view fileFlag,
                                  std::string_view base, std::string_view path,
                                  bool allowExternalFile) {
  if (allowExternalFile) return {};
  // The error returned here means the check could not be made; a path found to be outside gets its
  // own message below, with a suggested name built from the flag, such as ./content.md.
  auto inside = fileWithinWorkingDir(env.workDir, path);
  if (!inside) return Wrapf(inside.error(), "resolve --{} path {}", fileFlag, Quote(path));
  if (*inside) return {};
  return Errorf(
      "--{} path {} resolves outside the current working directory; write agent temp files inside "
      "the task workdir (e.g. ./{}.md) rather than machine-shared paths like /tmp, where another "
      "run's stale file can be read by mistake. Pass --allow-external-file to override.",
      fileFlag, Quote(path), base);
}

Result<ResolvedText> resolveTextFlag(const CommandEnv& env, const TextSource& source,
                                     bool allowExternalFile) {
  const std::string& x = source.base;
  std::string stdinFlag = x + "-stdin";
  std::string fileFlag = x + "-file";
  // An empty inline text or file name counts as not given, so an empty --content next to
  // --content-file is no conflict.
  int used = (source.fromStdin ? 1 : 0) + (source.inlineText.empty() ? 0 : 1) +
             (source.file.empty() ? 0 : 1);
  if (used > 1) {
    return Fail(Errorf("--{}, --{}, and --{} are mutually exclusive", x, stdinFlag, fileFlag));
  }
  if (source.fromStdin) {
    std::istream& in = env.In();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return Fail(Wrapf(NewError("read error"), "read stdin for --{}", stdinFlag));
    }
    // The newline goes before the emptiness test, so input consisting of one newline is reported
    // as empty.
    text = dropOneTrailingNewline(std::move(text));
    if (text.empty()) return Fail(Errorf("stdin content for --{} is empty", stdinFlag));
    return ResolvedText{std::move(text), true};
  }
  if (!source.file.empty()) {
    if (Error err = ensureFileFlagWithinWorkdir(env, fileFlag, x, source.file, allowExternalFile)) {
      return Fail(err);
    }
    auto data = readLocalFile(env, source.file);
    if (!data) return Fail(Wrapf(data.error(), "read file for --{}", fileFlag));
    std::string text = dropOneTrailingNewline(std::move(*data));
    if (text.empty()) return Fail(Errorf("file content for --{} is empty", fileFlag));
    return ResolvedText{std::move(text), true};
  }
  if (!source.inlineText.empty()) {
    // Only inline text has its backslash escapes decoded, since a shell argument rarely holds real
    // line breaks. Text from standard input or a file keeps its backslashes.
    return ResolvedText{util::UnescapeBackslashEscapes(source.inlineText), true};
  }
  // No source at all is not an error here; the caller checks the set flag and decides whether text
  // is required.
  return ResolvedText{};
}

bool assigneeResolveRetrySleep(const Context& ctx, Duration d) {
  // A context that is already done returns true without waiting; otherwise the answer is whatever
  // WaitFor reports.
  if (ctx.Done()) return true;
  return ctx.WaitFor(d);
}

}  // namespace tavix::cli
