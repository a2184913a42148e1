// The comment hints (how to catch up on the discussion) and the reply instructions
// (how to post the answer) shared by the comment prompt and the comment workflows of
// both brief variants. Pure text builders; an empty result means "nothing to add".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

// The comments that arrived since the agent's last run; empty without a count, a time
// stamp or an issue id.
std::string BuildNewCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                 std::string_view triggerThreadID, std::string_view newCommentsSince,
                                 std::int64_t newCommentCount);
// For a resumed session without new comments; empty without an issue id or anchor.
std::string BuildResumedCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                     std::string_view triggerThreadID);
// For a fresh session; empty without an issue id or anchor.
std::string BuildColdCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                  std::string_view triggerThreadID);

// The single-thread reply instructions in the mode the slim-brief flag gives now.
std::string BuildCommentReplyInstructions(std::string_view provider, std::string_view issueID,
                                          std::string_view triggerCommentID);
// The same in a given mode (slim: the compact form). Empty without a trigger comment.
std::string BuildCommentReplyInstructionsForMode(std::string_view provider, std::string_view issueID,
                                                 std::string_view triggerCommentID, bool slim);
std::string buildCommentReplyInstructionsSlim(std::string_view provider, std::string_view issueID,
                                              std::string_view triggerCommentID);
// One reply per thread, oldest first; empty without an issue id or with fewer than
// two targets.
std::string BuildMultiThreadCommentReplyInstructions(std::string_view issueID,
                                                     const std::vector<ThreadReplyTarget>& targets);

}  // namespace tavix::execenv
