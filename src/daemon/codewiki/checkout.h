// The checkout of a code wiki's repository in a task environment: the agent's runtime
// configuration may name a wiki ("code_wiki"), and every environment of that agent
// then gets a clone of the wiki repository with the platform's wiki.config.json
// written into it and kept out of git.
//
// Every git call has a time limit (the clone kCloneTimeout, the others kGitCallTimeout)
// and is ended with its process group when the limit passes.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace tavix::codewiki {

inline constexpr Duration kCloneTimeout = std::chrono::minutes(10);
inline constexpr Duration kGitCallTimeout = std::chrono::seconds(30);

// The "code_wiki" section, its strings trimmed.
struct codeWikiSpec {
  std::string ProjectID;
  std::string RepoURL;
  std::string RepoRef;
  std::string DirName;
  std::string LocalDir;
  OrderedJson Config;      // the parsed "config", keys in their given order
  std::string ConfigText;  // its bytes in the runtime configuration: what wiki.config.json holds
};

// The validated section; none for an empty or unparsable configuration or one without
// "code_wiki"; an error naming the offending key for an invalid section.
Result<std::optional<codeWikiSpec>> parseCodeWiki(const std::string& runtimeConfig);

// "~" and "~/..." below $HOME; anything else (and everything when HOME is unset)
// unchanged.
std::string expandHomePath(const std::string& path);

// Where the checkout goes: local_dir (home-expanded) when set, else workDir/dir_name.
std::string codeWikiCheckoutDir(const std::string& workDir, const codeWikiSpec& spec);

// How the checkout runs git: the program and the time limits.
struct gitOptions {
  std::string program = "git";
  Duration cloneTimeout = kCloneTimeout;
  Duration callTimeout = kGitCallTimeout;
};

// Clones the wiki repository (first time only), writes wiki.config.json and adds it to
// the checkout's git exclude file unless git tracks it. Returns the checkout
// directory; "" without a section.
Result<std::string> PrepareCodeWikiProject(const std::string& workDir, const std::string& runtimeConfig,
                                           const Logger& logger, const gitOptions& gitOpts = {});

// Whether two JSON texts hold equal values (layout and key order aside).
bool sameJSON(const std::string& a, const std::string& b);

}  // namespace tavix::codewiki
