// The server's validation of a completed code-atlas artifact, with one correction turn
// when the server finds it invalid but repairable. Every failure clears the output, so
// no rejected artifact leaves the machine through the task's completion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/log.h"
#include "daemon/runner/exec_drain.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

struct atlasRepairOps {
  // The server's verdict on an output.
  std::function<Result<protocol::OutputValidation>(const Context&, const std::string& output)> validate;
  // The correction turn: a fresh session with this prompt, under a context marked as
  // the repair; its messages continue the task's numbering.
  std::function<executeOutcome(const Context& repairCtx, const std::string& prompt)> correct;
};

// The correction turn's prompt.
std::string atlasCorrectionPrompt(const std::string& runPrompt, bool refinement,
                                  const protocol::OutputValidation& verdict);

// Validates `result` while it is "completed" and gives it at most one correction turn;
// returns the correction turn's tool uses (0 without one).
std::int32_t validateAndRepairAtlas(const Context& ctx, const atlasRepairOps& ops, const std::string& runPrompt,
                                    bool refinement, const Logger& taskLog, const std::string& taskID,
                                    agent::Result& result);

}  // namespace tavix::daemon
