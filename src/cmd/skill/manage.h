// `tavix skill`: the workspace's skills (a SKILL.md body, an optional configuration
// value and further files) and their files, through the server's skill routes. The
// workspace travels in the client's headers; the routes take no workspace parameter.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmdkit/command.h"
#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

// --content, --content-stdin and --content-file of create, update and files upsert.
struct SkillContentSource {
  std::optional<std::string> Inline;  // given on the command line, even empty
  bool FromStdin = false;
  std::string File;
};

struct SkillContent {
  std::string Text;
  bool Given = false;
};

// At most one source; stdin and file bytes must be non-empty UTF-8 and are kept as
// they are, line endings included; an inline value counts even when empty.
Result<SkillContent> resolveSkillContentFlag(const cli::CommandEnv& env, const SkillContentSource& src);

struct SkillListOptions {
  std::string Output = "table";
};
struct SkillGetOptions {
  std::string ID;
  std::string Output = "json";
};
struct SkillCreateOptions {
  std::string Name;
  std::string Description;
  SkillContentSource Content;
  std::optional<std::string> Config;  // --config given, even empty
  std::string Output = "json";
};
struct SkillUpdateOptions {
  std::string ID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  SkillContentSource Content;
  std::optional<std::string> Config;
  std::string Output = "json";
};
struct SkillDeleteOptions {
  std::string ID;
  bool Yes = false;
};
struct SkillSearchOptions {
  std::string Query;
  std::string Output = "json";
};
struct SkillFilesListOptions {
  std::string SkillID;
  std::string Output = "table";
};
struct SkillFileUpsertOptions {
  std::string SkillID;
  std::string Path;
  SkillContentSource Content;
  std::string Output = "json";
};
struct SkillFileDeleteOptions {
  std::string SkillID;
  std::string FileID;
};

Error runSkillList(const cli::CommandEnv& env, const SkillListOptions& opts);
Error runSkillGet(const cli::CommandEnv& env, const SkillGetOptions& opts);
Error runSkillCreate(const cli::CommandEnv& env, const SkillCreateOptions& opts);
Error runSkillUpdate(const cli::CommandEnv& env, const SkillUpdateOptions& opts);
Error runSkillDelete(const cli::CommandEnv& env, const SkillDeleteOptions& opts);
Error runSkillSearch(const cli::CommandEnv& env, const SkillSearchOptions& opts);
Error runSkillFilesList(const cli::CommandEnv& env, const SkillFilesListOptions& opts);
Error runSkillFilesUpsert(const cli::CommandEnv& env, const SkillFileUpsertOptions& opts);
Error runSkillFilesDelete(const cli::CommandEnv& env, const SkillFileDeleteOptions& opts);

// Whether a confirmation answer, read up to its line break, is a yes ("y" or "yes"
// in any case, blanks around it allowed).
bool confirmedAnswer(std::string answer);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newSkillListCmd(cmdkit::RunFunc<SkillListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillGetCmd(cmdkit::RunFunc<SkillGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillCreateCmd(cmdkit::RunFunc<SkillCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillUpdateCmd(cmdkit::RunFunc<SkillUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillDeleteCmd(cmdkit::RunFunc<SkillDeleteOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillSearchCmd(cmdkit::RunFunc<SkillSearchOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillFilesListCmd(
    cmdkit::RunFunc<SkillFilesListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillFilesUpsertCmd(
    cmdkit::RunFunc<SkillFileUpsertOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSkillFilesDeleteCmd(
    cmdkit::RunFunc<SkillFileDeleteOptions> runF = {});
// The `files` subgroup with its verbs.
std::unique_ptr<cmdkit::Command> newSkillFilesCmd();

}  // namespace tavix::cmd
