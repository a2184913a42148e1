/*
 * Hooks the profile subgroup, built complete with its verbs, into the given `user` command.
 */
#include "cmd/user/user.h"

#include "cmd/user/profile.h"

namespace tavix::cmd {

void addUserCommands(cmdkit::Command& user) {
  user.AddCommand(newUserProfileCmd());
}

}  // namespace tavix::cmd
