// `tavix user profile`: the signed-in user's account, and the personal profile
// description the server hands to agents that work on the user's behalf.
#pragma once

#include <memory>
#include <iosfwd>
#include <string>

#include "cmd/text_input.h"
#include "cmdkit/command.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct UserProfileGetOptions {
  std::string Output = "table";
};

struct UserProfileUpdateOptions {
  TextSource Description;         // base "description"
  bool DescriptionGiven = false;  // --description on the command line, even empty
  bool AllowExternalFile = false;
  bool Clear = false;
  std::string Output = "table";
};

// ID, NAME, EMAIL and PROFILE DESCRIPTION lines, values aligned in a second column.
void printUserProfileTable(std::ostream& out, const Json& user);

Error runUserProfileGet(const cli::CommandEnv& env, const UserProfileGetOptions& opts);
Error runUserProfileUpdate(const cli::CommandEnv& env, const UserProfileUpdateOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newUserProfileGetCmd(
    cmdkit::RunFunc<UserProfileGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newUserProfileUpdateCmd(
    cmdkit::RunFunc<UserProfileUpdateOptions> runF = {});
// The `profile` subgroup with get and update.
std::unique_ptr<cmdkit::Command> newUserProfileCmd();

}  // namespace tavix::cmd
