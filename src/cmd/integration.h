// `tavix integration`: the workspace's Gitee pull-request webhook configurations.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newIntegrationCmd();

}  // namespace tavix::cmd
