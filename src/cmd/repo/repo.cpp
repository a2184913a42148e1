/*
 * Hangs the `tavix repo` verbs on the given group, the registry ones first and then checkout.
 */
#include "cmd/repo/repo.h"

#include "cmd/repo/checkout.h"
#include "cmd/repo/registry.h"

namespace tavix::cmd {

void addRepoCommands(cmdkit::Command& repo) {
  repo.AddCommand(newRepoListCmd());
  repo.AddCommand(newRepoAddCmd());
  repo.AddCommand(newRepoRemoveCmd());
  repo.AddCommand(newRepoCheckoutCmd());
}

}  // namespace tavix::cmd
