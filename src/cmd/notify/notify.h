// `tavix notify`: the signed-in user's notification bindings, webhook endpoints,
// preferences and agent sends. bind.h holds bind, bind-wechat and unbind; list.h
// holds list, send, status and test; shared.h what they share.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with bind, bind-wechat (deprecated), unbind, list, send, status and test.
std::unique_ptr<cmdkit::Command> newNotifyCmd();

}  // namespace tavix::cmd
