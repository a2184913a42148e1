// The small inputs every issue command shares: a text given inline, on standard
// input or in a file; the guard that keeps file paths inside the working directory;
// the closed value sets of issue fields; and the wait between retries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

// In the order messages list them.
const std::vector<std::string>& validIssueStatuses();
const std::vector<std::string>& validIssuePriorities();
const std::vector<std::string>& validIssueSortColumns();
// The sort columns other than "position".
const std::vector<std::string>& directionalIssueSortColumns();

// "invalid <field> "<value>"; valid values: a, b, c" unless `value` is one of
// `allowed` exactly.
Error validateIssueEnum(std::string_view field, std::string_view value,
                        const std::vector<std::string>& allowed);
Error validateIssueStatus(std::string_view value);
Error validateIssuePriority(std::string_view value);

// The three ways of giving one text: --<base>, --<base>-stdin and --<base>-file.
struct TextSource {
  std::string base;        // "description", "content", ...
  std::string inlineText;  // escapes not yet decoded
  bool fromStdin = false;
  std::string file;
};

struct ResolvedText {
  std::string text;
  bool set = false;  // false: no source was used
};

// At most one source; stdin and file texts lose one trailing line feed and must not
// be empty then; an inline text has its backslash escapes decoded. A file outside
// the working directory is refused unless `allowExternalFile`.
Result<ResolvedText> resolveTextFlag(const CommandEnv& env, const TextSource& source,
                                     bool allowExternalFile);

// Refuses a path outside the working directory unless `allowExternalFile`; the
// messages name the flag --<fileFlag> and suggest ./<base>.md.
Error ensureFileFlagWithinWorkdir(const CommandEnv& env, std::string_view fileFlag,
                                  std::string_view base, std::string_view path,
                                  bool allowExternalFile);

// Whether `path` (relative to the working directory when not absolute) lies inside
// the working directory once symbolic links are resolved; the directory itself counts
// as inside. A path that does not exist yet is judged by its directory.
Result<bool> fileWithinWorkingDir(const std::string& workDir, std::string_view path);

// `path` as the command reads it: relative paths are taken from the working directory.
std::string pathInWorkDir(const CommandEnv& env, std::string_view path);
// The whole file at `path` (see pathInWorkDir); a failure names the path as typed.
Result<std::string> readLocalFile(const CommandEnv& env, std::string_view path);

// Waits `d` or until `ctx` ends; true when the context ended first. The default
// RetrySleep of a CommandEnv.
bool assigneeResolveRetrySleep(const Context& ctx, Duration d);

}  // namespace tavix::cli
