// `channel pin|unpin|pins`: the current user's sidebar pins, for channels. Pin and
// unpin take a channel's full id, its slug or a short id prefix.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cmdkit/command.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct ChannelPinOptions {
  std::string ChannelRef;       // pin, unpin
  std::string Output = "json";  // pin: "json"; pins: "table"
  bool FullID = false;          // pins
};

Error runChannelPin(const cli::CommandEnv& env, const ChannelPinOptions& opts);
Error runChannelUnpin(const cli::CommandEnv& env, const ChannelPinOptions& opts);
Error runChannelPins(const cli::CommandEnv& env, const ChannelPinOptions& opts);

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newChannelPinCmd(cmdkit::RunFunc<ChannelPinOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChannelUnpinCmd(cmdkit::RunFunc<ChannelPinOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChannelPinsCmd(cmdkit::RunFunc<ChannelPinOptions> runF = {});

}  // namespace tavix::cmd
