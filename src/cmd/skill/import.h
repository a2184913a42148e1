// `tavix skill import`: a skill from the URL of a supported source or from a local
// archive, with a strategy for a name that already exists. The server answers with an
// import result whose status says what happened; a failed or conflicting import ends
// the command with status 1 whichever HTTP status carried it.
#pragma once

#include <memory>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cmd {

// The hosts the help texts name.
inline constexpr const char* kSkillImportSources = "a supported skill registry, github.com, or gitee.com";

struct SkillImportOptions {
  std::string URL;
  std::string File;
  // The Gitee token for private repositories: at most one of the flag, standard
  // input and a file; GITEE_TOKEN when none is given.
  std::string GiteeToken;
  bool GiteeTokenStdin = false;
  std::string GiteeTokenFile;
  bool Overwrite = false;
  std::string OnConflict = "fail";
  std::string Output = "json";
};

bool validSkillImportConflictStrategy(std::string_view s);
// The older server's conflict answer ({"error", "existing_skill"}) as an import result.
Json normalizeLegacySkillImportConflict(const Json& answer);
Error printSkillImportResult(const cli::CommandEnv& env, const std::string& output, const Json& result);

Error runSkillImport(const cli::CommandEnv& env, const SkillImportOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newSkillImportCmd(cmdkit::RunFunc<SkillImportOptions> runF = {});

}  // namespace tavix::cmd
