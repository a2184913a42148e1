// `tavix user profile`: the signed-in user's account, and the personal profile
// description the server hands to agents that work on the user's behalf.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cli/issue_input.h"

namespace tavix::cli {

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

Error runUserProfileGet(const CommandEnv& env, const UserProfileGetOptions& opts);
Error runUserProfileUpdate(const CommandEnv& env, const UserProfileUpdateOptions& opts);

}  // namespace tavix::cli
