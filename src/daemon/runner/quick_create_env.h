// What an agent running a quick-create task finds in its environment, so that the
// issue it creates with `tavix issue create` records where it came from and carries
// the attachments of the request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace tavix::daemon {

inline constexpr const char* kQuickCreateTaskIDEnv = "TAVIX_QUICK_CREATE_TASK_ID";
inline constexpr const char* kQuickCreateAttachmentIDsEnv = "TAVIX_QUICK_CREATE_ATTACHMENT_IDS";

// Sets the task id, and the attachment ids as a JSON array of texts when there are
// any (an earlier value of either name is replaced, or removed when there are none).
void setQuickCreateAgentEnv(Env& env, std::string_view taskID,
                            const std::vector<std::string>& attachmentIDs);

}  // namespace tavix::daemon
