// Small pieces that the one-process-per-turn backends share: finding their program,
// the argument list as logged, and collecting a child's whole standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pipe_io.h"
#include "base/context.h"
#include "base/error.h"

namespace tavix::agent {

// The configured program, or `defaultName` when none is configured, found on PATH;
// else "<label> executable not found at \"<program>\": <cause>".
tavix::Result<std::string> resolveAgentExecutable(std::string_view label, const std::string& configured,
                                                  const char* defaultName);

// "[arg arg ...]", as the "agent command" log lines show the arguments.
std::string formatAgentArgs(const std::vector<std::string>& args);

// Everything the pipe gives until its end (or until ctx ends or the pipe is closed).
// Bytes beyond `max` are read and dropped, so a flooding child is still drained.
std::string readAllOutput(PipeEnd& pipe, const Context& ctx, std::size_t max);

}  // namespace tavix::agent
