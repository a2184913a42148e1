/*
 * Keeps the cancel function of each pending wait under a number of its own, so that one successful
 * answer can end them all and a wait that finishes by itself can remove just its own entry.
 */
#include "daemon/serverlink/server_answers.h"

#include <vector>

namespace tavix::daemon {

std::pair<Context, CancelFunc> ServerAnswers::untilNextAnswer(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    waits_.emplace(id, cancel);
  }
  CancelFunc release = [this, id, cancel = cancel] {
    {
      std::lock_guard lock(mu_);
      // Does nothing when answered() has already taken the entry away.
      waits_.erase(id);
    }
    cancel();
  };
  return {ctx, release};
}

void ServerAnswers::answered() {
  std::map<std::uint64_t, CancelFunc> woken;
  {
    std::lock_guard lock(mu_);
    if (waits_.empty()) return;
    // Taking the whole map lets the cancel functions run after the lock is dropped; a wait
    // registered meanwhile stays for the next answer.
    woken.swap(waits_);
  }
  for (auto& [id, cancel] : woken) cancel();
}

}  // namespace tavix::daemon
