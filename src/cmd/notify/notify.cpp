/*
 * Assembles the `notify` command group from the verbs that bind.h and list.h declare.
 */
#include "cmd/notify/notify.h"

#include "cmd/notify/bind.h"
#include "cmd/notify/list.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newNotifyCmd() {
  auto notify =
      std::make_unique<cmdkit::Command>("notify", "Manage notification bindings, preferences, and agent sends");
  notify->groupID = "core";
  // The verbs are added by a callback handed to the group, not here; it captures nothing, so it
  // may run after this function returns.
  notify->BuildLater([](cmdkit::Command& notify) {
    notify.AddCommand(newNotifyBindCmd());
    notify.AddCommand(newNotifyBindWechatCmd());
    notify.AddCommand(newNotifyUnbindCmd());
    notify.AddCommand(newNotifyListCmd());
    notify.AddCommand(newNotifySendCmd());
    notify.AddCommand(newNotifyStatusCmd());
    notify.AddCommand(newNotifyTestCmd());
  });
  return notify;
}

}  // namespace tavix::cmd
