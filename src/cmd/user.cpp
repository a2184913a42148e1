/*
 * Builds the `profile` subgroup with its get and update verbs and hangs it under the `user`
 * command. Each verb declares its flags by name and, when run, reads them back by the same names
 * into an options record that it hands to the run function with the command's environment. A flag
 * name therefore appears both in the declaration and in the action, and the two must be changed
 * together.
 */
#include "cmd/user.h"

#include <string>
#include <vector>

#include "cli/user_profile.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kProfileLong =
    "Manage the personal profile that agents see when they pick up a task on your behalf. The "
    "description is injected into the agent brief under `## Requesting User`, so use it to share "
    "role, stack, and collaboration preferences.";

constexpr const char* kUpdateLong =
    "Set the personal profile description that gets injected into agent briefs as `## Requesting "
    "User`. Pass an empty value to clear it.\n\n"
    "Pick the input mode that preserves your content:\n"
    "  --description \"...\"          inline (decodes \\n / \\t escapes)\n"
    "  --description-stdin           pipe a HEREDOC (preserves verbatim)\n"
    "  --description-file <path>     read a UTF-8 file (Windows-safe)\n";

}  // namespace

void addUserCommands(cmdkit::Command& user) {
  auto profile = std::make_unique<Command>("profile", "Get or update your personal profile");
  profile->longDesc = kProfileLong;

  auto get = leaf("get", "Show your current user profile", -1, [](Command& c, const Args&) {
    // The braces fill the options record by position, here with the output format alone.
    return cli::runUserProfileGet(commandEnv(c), {c.GetString("output")});
  });
  get->Flags().String("output", "table", kOutputHelp);

  auto update = leaf("update", "Update your user profile (currently: profile description)", -1,
                     [](Command& c, const Args&) {
                       cli::UserProfileUpdateOptions o;
                       // Filled by position: the base name, the inline text, the stdin switch and
                       // the file path. The base name is the stem of the three flag names.
                       o.Description = {"description", c.GetString("description"),
                                        c.GetBool("description-stdin"), c.GetString("description-file")};
                       // An absent flag and `--description ""` both read back as an empty string.
                       // Changed tells them apart, which matters because the empty value is a
                       // request to clear the text.
                       o.DescriptionGiven = c.Changed("description");
                       o.AllowExternalFile = c.GetBool("allow-external-file");
                       o.Clear = c.GetBool("clear");
                       o.Output = c.GetString("output");
                       return cli::runUserProfileUpdate(commandEnv(c), o);
                     });
  update->longDesc = kUpdateLong;
  auto& f = update->Flags();
  f.String("description", "",
           "New profile description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to "
           "preserve literal backslashes)");
  f.Bool("description-stdin", false, "Read description from stdin (preserves multi-line content verbatim)");
  f.String("description-file", "",
           "Read description from a UTF-8 file (preserves multi-line content verbatim; use this on "
           "Windows when stdin piping mangles non-ASCII bytes). The path must be inside the current "
           "working directory unless --allow-external-file is set.");
  f.Bool("allow-external-file", false,
         "Allow --description-file to read a path outside the current working directory. Off by "
         "default so a stale temp file from another run/environment can't be picked up (PEL-4252).");
  f.Bool("clear", false, "Clear the profile description (equivalent to --description \"\")");
  f.String("output", "table", kOutputHelp);

  // The flags must be declared before this point: once moved, `get` and `update` no longer hold
  // their commands.
  profile->AddCommand(std::move(get));
  profile->AddCommand(std::move(update));
  user.AddCommand(std::move(profile));
}

}  // namespace tavix::cmd
