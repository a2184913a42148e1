// `channel pin|unpin|pins`: the current user's sidebar pins, for channels. Pin and
// unpin take a channel's full id, its slug or a short id prefix.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct ChannelPinOptions {
  std::string ChannelRef;       // pin, unpin
  std::string Output = "json";  // pin: "json"; pins: "table"
  bool FullID = false;          // pins
};

Error runChannelPin(const CommandEnv& env, const ChannelPinOptions& opts);
Error runChannelUnpin(const CommandEnv& env, const ChannelPinOptions& opts);
Error runChannelPins(const CommandEnv& env, const ChannelPinOptions& opts);

}  // namespace tavix::cli
