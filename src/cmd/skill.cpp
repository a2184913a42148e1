/*
 * Builds the skill commands and hangs them under a group supplied by the caller. Building a
 * command only declares its flags and stores a callback; when the command runs, the callback reads
 * the flags, packs them into an option record and returns what the matching cli run function
 * returns. Commands that take content share one set of flag declarations and one reader, so the
 * two must agree on the flag names. The callbacks check no values themselves.
 */
#include "cmd/skill.h"

#include <string>
#include <vector>

#include "cli/skill_import.h"
#include "cli/skill_manage.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Reads the three flags that addContentFlags declares, so a command must have called that before
// its callback uses this. The values fill the record by position: inline text, stdin, then file.
cli::SkillContentSource contentSource(Command& c) {
  return {givenString(c, "content"), c.GetBool("content-stdin"), c.GetString("content-file")};
}

// --content, --content-stdin and --content-file with the help texts of one command.
void addContentFlags(cmdkit::FlagSet& f, const char* inlineHelp, const char* noun) {
  f.String("content", "", inlineHelp);
  // The noun lands inside the sentence: "file content" gives "Read file content from stdin."
  // followed by the note on the other two flags.
  f.Bool("content-stdin", false,
         std::string("Read ") + noun + " from stdin. Mutually exclusive with --content and --content-file.");
  f.String("content-file", "",
           std::string("Read ") + noun +
               " from a UTF-8 file. Mutually exclusive with --content and --content-stdin.");
}

// Filled by position at the call, so the braces must follow this field order; the fields share one
// type, and the compiler would accept two swapped texts. contentNoun is no help text of its own
// but the words addContentFlags puts into two of them.
struct SkillFieldHelp {
  const char* name;
  const char* description;
  const char* content;
  const char* contentNoun;
  const char* config;
};

// The fields of create and update, which differ only in their help.
void addSkillFieldFlags(cmdkit::FlagSet& f, const SkillFieldHelp& help) {
  f.String("name", "", help.name);
  f.String("description", "", help.description);
  addContentFlags(f, help.content, help.contentNoun);
  f.String("config", "", help.config);
  f.String("output", "json", kOutputHelp);
}

std::unique_ptr<Command> newSkillListCmd() {
  // A callback that ignores its positional words goes with -1; one that indexes args passes the
  // number it needs. Inside the callback, c is the command handed to it, not the unique_ptr of the
  // same name outside.
  auto c = leaf("list", "List skills in the workspace", -1, [](Command& c, const Args&) {
    return cli::runSkillList(commandEnv(c), {c.GetString("output")});
  });
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newSkillGetCmd() {
  // args[0] is read without a size check, so the 1 given to leaf has to match the single <id> of
  // the usage text.
  auto c = leaf("get <id>", "Get skill details (includes files)", 1, [](Command& c, const Args& args) {
    return cli::runSkillGet(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

// Name and description come from GetString, so a flag left out reads as its default, the empty
// string, just like one given as empty. Config goes through givenString instead.
std::unique_ptr<Command> newSkillCreateCmd() {
  auto c = leaf("create", "Create a new skill", -1, [](Command& c, const Args&) {
    cli::SkillCreateOptions o;
    o.Name = c.GetString("name");
    o.Description = c.GetString("description");
    o.Content = contentSource(c);
    o.Config = givenString(c, "config");
    o.Output = c.GetString("output");
    return cli::runSkillCreate(commandEnv(c), o);
  });
  addSkillFieldFlags(c->Flags(), {"Skill name (required)", "Skill description", "Skill content (SKILL.md body)",
                                  "skill content", "Skill config as JSON string"});
  return c;
}

std::unique_ptr<Command> newSkillUpdateCmd() {
  auto c = leaf("update <id>", "Update a skill", 1, [](Command& c, const Args& args) {
    cli::SkillUpdateOptions o;
    o.ID = args[0];
    // Unlike create, name and description go through givenString here, because for an existing
    // skill a flag left out and a flag given as empty are different requests.
    o.Name = givenString(c, "name");
    o.Description = givenString(c, "description");
    o.Content = contentSource(c);
    o.Config = givenString(c, "config");
    o.Output = c.GetString("output");
    return cli::runSkillUpdate(commandEnv(c), o);
  });
  addSkillFieldFlags(c->Flags(), {"New name", "New description", "New content", "new content",
                                  "New config as JSON string"});
  return c;
}

std::unique_ptr<Command> newSkillDeleteCmd() {
  auto c = leaf("delete <id>", "Delete a skill", 1, [](Command& c, const Args& args) {
    // The answer of --yes is only handed on; no prompt is shown by this callback.
    return cli::runSkillDelete(commandEnv(c), {args[0], c.GetBool("yes")});
  });
  c->Flags().Bool("yes", false, "Skip confirmation prompt");
  return c;
}

std::unique_ptr<Command> newSkillImportCmd() {
  // Used in both the short description and the --url help, so the two follow one constant.
  std::string sources = cli::kSkillImportSources;
  auto c = leaf("import", "", -1, [](Command& c, const Args&) {
    cli::SkillImportOptions o;
    o.URL = c.GetString("url");
    o.File = c.GetString("file");
    o.GiteeToken = c.GetString("gitee-token");
    o.GiteeTokenStdin = c.GetBool("gitee-token-stdin");
    o.GiteeTokenFile = c.GetString("gitee-token-file");
    o.Overwrite = c.GetBool("overwrite");
    o.OnConflict = c.GetString("on-conflict");
    o.Output = c.GetString("output");
    return cli::runSkillImport(commandEnv(c), o);
  });
  // The text is put together from the constant, so leaf was given an empty one above and it is
  // filled in here.
  c->shortDesc = "Import a skill from a URL (" + sources + ") or a local .skill/.zip archive";
  auto& f = c->Flags();
  f.String("url", "", "URL to import from (" + sources + "). Mutually exclusive with --file.");
  f.String("file", "",
           "Path to a local skill archive (.skill or .zip) to import. Mutually exclusive with --url.");
  f.String("gitee-token", "",
           "Gitee personal access token for private Gitee repository imports (env: GITEE_TOKEN; "
           "prefer --gitee-token-stdin or --gitee-token-file, which keep it off the command line)");
  f.Bool("gitee-token-stdin", false, "Read the Gitee token from stdin");
  f.String("gitee-token-file", "", "Read the Gitee token from a file");
  f.Bool("overwrite", false, "Overwrite an existing skill with the same name");
  f.String("on-conflict", "fail",
           "Conflict strategy when a skill with the same name exists: fail, overwrite, rename, or skip");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newSkillSearchCmd() {
  auto c = leaf("search <query>", "Search for installable skills", 1, [](Command& c, const Args& args) {
    return cli::runSkillSearch(commandEnv(c), {args[0], c.GetString("output")});
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newSkillFilesCmd() {
  auto group = std::make_unique<Command>("files", "Work with skill files");
  auto list = leaf("list <skill-id>", "List files for a skill", 1, [](Command& c, const Args& args) {
    return cli::runSkillFilesList(commandEnv(c), {args[0], c.GetString("output")});
  });
  list->Flags().String("output", "table", kOutputHelp);

  auto upsert = leaf("upsert <skill-id>", "Create or update a skill file", 1, [](Command& c, const Args& args) {
    cli::SkillFileUpsertOptions o;
    o.SkillID = args[0];
    // A --path left out arrives at the run function as an empty string.
    o.Path = c.GetString("path");
    o.Content = contentSource(c);
    o.Output = c.GetString("output");
    return cli::runSkillFilesUpsert(commandEnv(c), o);
  });
  auto& f = upsert->Flags();
  f.String("path", "", "File path within the skill (required)");
  addContentFlags(f, "File content (required)", "file content");
  f.String("output", "json", kOutputHelp);

  // The callback indexes two words, hence the 2: the skill first, then the file, in the order of
  // the usage text.
  auto del = leaf("delete <skill-id> <file-id>", "Delete a skill file", 2, [](Command& c, const Args& args) {
    return cli::runSkillFilesDelete(commandEnv(c), {args[0], args[1]});
  });
  // Each move leaves its local pointer empty, so flags have to be declared before this point.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(upsert));
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace

// Each builder returns a finished command, and its ownership passes to the group here.
void addSkillCommands(cmdkit::Command& skill) {
  skill.AddCommand(newSkillListCmd());
  skill.AddCommand(newSkillGetCmd());
  skill.AddCommand(newSkillCreateCmd());
  skill.AddCommand(newSkillUpdateCmd());
  skill.AddCommand(newSkillDeleteCmd());
  skill.AddCommand(newSkillImportCmd());
  skill.AddCommand(newSkillSearchCmd());
  skill.AddCommand(newSkillFilesCmd());
}

}  // namespace tavix::cmd
