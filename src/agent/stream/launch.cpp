/*
 * Starts an agent's child process and wires up its stderr. The sinks are built first, a log writer
 * and, if tracing is on, a raw trace writer, and a tail buffer is put in front of them. The
 * process and that tail are returned together, or the start error alone.
 */
#include "agent/child_env.h"
#include "agent/stream/stream.h"
#include "base/strings.h"

namespace tavix::agent {

// Read at each start, so a change reaches only later children.
Duration streamKillGrace = std::chrono::seconds(5);

std::string formatStreamArgs(const std::vector<std::string>& args) { return "[" + JoinStrings(args, " ") + "]"; }

tavix::Result<streamChild> startStreamChild(const Context& runCtx, const streamLaunch& launch,
                                            const tavix::Logger& log) {
  std::vector<std::shared_ptr<Writer>> sinks = {std::make_shared<logWriter>(log, "[" + launch.label + ":stderr] ")};
  if (launch.trace) sinks.push_back(newTraceWriter("raw_stderr", launch.trace));
  streamChild child;
  child.tail = newStderrTail(std::make_shared<multiWriter>(std::move(sinks)), kStderrTailBytes);
  agentProcessSpec spec;
  spec.program = launch.program;
  spec.args = launch.args;
  spec.env = launch.env;
  spec.dir = launch.cwd;
  spec.stderrSink = child.tail;
  spec.killGrace = streamKillGrace;
  spec.waitDelay = launch.waitDelay;
  auto proc = agentProcess::Start(runCtx, spec);
  if (!proc) return Fail(proc.error());
  child.proc = std::move(*proc);
  return child;
}

}  // namespace tavix::agent
