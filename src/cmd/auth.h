/*
 * Declares the command factories for auth and config; callers own the result.
 */
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newAuthCmd();
std::unique_ptr<cmdkit::Command> newConfigCmd();

}  // namespace tavix::cmd
