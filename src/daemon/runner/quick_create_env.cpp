#include "daemon/runner/quick_create_env.h"

#include "base/json.h"

namespace tavix::daemon {

void setQuickCreateAgentEnv(Env& env, std::string_view taskID,
                            const std::vector<std::string>& attachmentIDs) {
  env.Set(kQuickCreateTaskIDEnv, taskID);
  if (attachmentIDs.empty()) {
    env.Unset(kQuickCreateAttachmentIDsEnv);
    return;
  }
  // The encoder writes invalid UTF-8 as U+FFFD instead of failing, so every list of
  // ids has a text form.
  Json ids = Json::array();
  for (const auto& id : attachmentIDs) ids.push_back(id);
  env.Set(kQuickCreateAttachmentIDsEnv, MarshalGo(ids));
}

}  // namespace tavix::daemon
