// `tavix notify`: the signed-in user's notification bindings, webhook endpoints,
// preferences and agent sends. The actions only read their flags into options
// records for the run functions of the cli component.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with bind, bind-wechat (deprecated), unbind, list, send, status and test.
std::unique_ptr<cmdkit::Command> newNotifyCmd();

}  // namespace tavix::cmd
