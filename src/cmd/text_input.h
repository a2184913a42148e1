// The text flags the verbs of several groups share: one text given inline, on standard
// input or in a file, and the guard that keeps such a file inside the working
// directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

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
Result<ResolvedText> resolveTextFlag(const cli::CommandEnv& env, const TextSource& source,
                                     bool allowExternalFile);

// Refuses a path outside the working directory unless `allowExternalFile`; the
// messages name the flag --<fileFlag> and suggest ./<base>.md.
Error ensureFileFlagWithinWorkdir(const cli::CommandEnv& env, std::string_view fileFlag,
                                  std::string_view base, std::string_view path,
                                  bool allowExternalFile);

}  // namespace tavix::cmd
